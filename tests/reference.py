"""Pure-Python dense reference of termsift's index, weights and scoring.

Every weight table is dense (term -> list of doc_n floats) and every formula is
evaluated in the same order of operations as the native code, in IEEE double
precision, so results can be compared bit for bit.  Python raises where C
returns an IEEE special value (division by zero, log of 0 or of a negative
number); `div` and `clog` give the C results instead.

The classes mirror the extension's Python surface (same names, methods,
arguments, defaults and attributes), so a test can drive both with the same
calls.  Model files are not modelled.
"""

import math
import operator

INF = math.inf
NAN = math.nan
UINT64 = 1 << 64
TOPK_MESSAGE = "Parameter 'n' exceeds the document length."


def div(a, b):
    """a / b with C semantics: x/0 is +-inf, 0/0 and nan/0 are nan."""
    a = float(a)
    b = float(b)
    try:
        return a / b
    except ZeroDivisionError:
        if math.isnan(a) or a == 0.0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)


def clog(x):
    """Natural log with C semantics: log(+-0) = -inf, log(x < 0) = nan."""
    x = float(x)
    if math.isnan(x):
        return x
    if x == 0.0:
        return -INF
    if x < 0.0:
        return NAN
    return math.log(x)


def uint32(value):
    """An unsigned 32-bit argument: an int in range; floats and others are refused."""
    if isinstance(value, float):
        raise TypeError("an unsigned 32-bit integer is required, not a float")
    value = operator.index(value)
    if not 0 <= value < 1 << 32:
        raise TypeError(f"{value} does not fit an unsigned 32-bit integer")
    return value


def same_bits(x, y):
    """Equal floats, telling -0.0 from 0.0; every NaN alike."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)


def presence(doc_freq, word):
    """Term frequency is presence: 1.0 if the document's map holds the term."""
    return 1.0 if word in doc_freq else 0.0


def frequency(doc_freq, word, tf_mode):
    """f as tf_mode says: presence, or the number of times the term occurs."""
    return float(doc_freq.get(word, 0)) if tf_mode == "count" else presence(doc_freq, word)


def checked_tf_mode(tf_mode):
    if tf_mode not in ("presence", "count"):
        raise ValueError(f'tf_mode must be "presence" or "count", not "{tf_mode}"')
    return tf_mode


def topk_order(score):
    """Document indices by descending score; ties by ascending index; NaN last."""

    def key(i):
        s = score[i]
        if math.isnan(s):
            return (1, 0.0, i)
        return (0, -s, i)

    return sorted(range(len(score)), key=key)


class Base:
    def __init__(self):
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []
        self.tf_mode = "presence"

    # -- index ------------------------------------------------------------
    def init(self, corpus):
        # A second build starts from an empty index.
        self.dl, self.freq, self.df, self.idf, self.tf = [], [], {}, {}, {}
        corpus = [list(doc) for doc in corpus]
        self.doc_n = len(corpus)
        suml = 0
        for doc in corpus:
            suml += len(doc)
            self.dl.append(len(doc) % (1 << 32))
            doc_freq = {}
            for token in doc:
                doc_freq[token] = doc_freq.get(token, 0) + 1
            self.freq.append(doc_freq)
            for word in set(doc):
                self.df[word] = self.df.get(word, 0.0) + 1.0
        self.avgdl = div(float(suml), float(len(corpus)))

    def set_idf(self):
        n_plus_1 = float((self.doc_n + 1) % UINT64)
        for word, df in self.df.items():
            self.idf[word] = clog(n_plus_1) - clog(float(df) + 0.5)

    # -- virtual model operations (Base's do nothing) ----------------------
    def set_tf(self, k, b):
        type(self)._virtual_set_tf(self, k, b)

    def set_model(self, corpus, k, b):
        type(self)._virtual_set_model(self, corpus, k, b)

    def _virtual_set_tf(self, k, b):
        pass

    def _virtual_set_model(self, corpus, k, b):
        pass

    def save_model(self, filepath):
        pass

    def load_model(self, filepath):
        pass

    # -- weights helper ----------------------------------------------------
    def _weigh(self, weight, reads_dl=True):
        """Fill tf[word] for every key of df with weight(f, i), i < doc_n."""
        n = self.doc_n
        if len(self.freq) < n or (reads_dl and len(self.dl) < n):
            raise ValueError("index holds fewer entries than doc_n")
        for word in list(self.df):
            self.tf[word] = [weight(frequency(self.freq[i], word, self.tf_mode), i) for i in range(n)]

    # -- scoring -----------------------------------------------------------
    def get_scores(self, queries):
        queries = [list(q) for q in queries]
        n = self.doc_n
        for q in queries:
            for token in q:
                if token in self.tf and len(self.tf[token]) < n:
                    raise ValueError("weight vector shorter than doc_n")
        result = []
        for q in queries:
            score = [0.0] * n
            for token in q:
                if token not in self.tf:
                    continue
                vec = self.tf[token]
                for i in range(n):
                    idf = self.idf.setdefault(token, 0.0)
                    score[i] = score[i] + vec[i] * idf
            result.append(score)
        return result

    def _select(self, queries, n):
        scores = self.get_scores(queries)
        if self.doc_n < n:
            raise IndexError(TOPK_MESSAGE)
        return scores, [topk_order(s)[:n] for s in scores]

    def get_topk(self, queries, n=5):
        scores, kept = self._select(queries, n)
        return (
            [[s[i] for i in idx] for s, idx in zip(scores, kept, strict=False)],
            [list(idx) for idx in kept],
        )

    def get_topk_docs(self, queries, docs, n=5):
        docs = list(docs)
        _, kept = self._select(queries, n)
        if any(i >= len(docs) for idx in kept for i in idx):
            raise IndexError("document index out of range of docs")
        return [[docs[i] for i in idx] for idx in kept]


class TFIDF(Base):
    def set_idf(self):
        n = float(self.doc_n)
        for word, df in self.df.items():
            self.idf[word] = clog(n) - clog(1.0 + float(df))

    def set_tf(self):
        self._weigh(lambda f, i: div(f, float(self.dl[i])))

    def set_model(self, corpus, *, tf_mode="presence"):
        self.tf_mode = checked_tf_mode(tf_mode)
        self.init(corpus)
        self.set_idf()
        self.set_tf()


def bm25_weight(f, k, b, dl, avgdl):
    num = (k + 1.0) * f
    length = (1.0 - b) + div(b * dl, avgdl)
    return div(num, f + k * length)


class BM25(Base):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0

    def set_model(self, corpus, k=1.5, b=0.75, *, tf_mode="presence"):
        self.tf_mode = checked_tf_mode(tf_mode)
        Base.set_model(self, corpus, k, b)

    def _virtual_set_model(self, corpus, k, b):
        self.k, self.b = float(k), float(b)
        self.init(corpus)
        Base.set_idf(self)
        self.set_tf(k, b)

    def _virtual_set_tf(self, k, b):
        k, b = float(k), float(b)
        self._weigh(lambda f, i: bm25_weight(f, k, b, float(self.dl[i]), self.avgdl))


class BM11(Base):
    def __init__(self):
        super().__init__()
        self.k = 0.0

    def set_model(self, corpus, k=1.5, *, tf_mode="presence"):
        self.tf_mode = checked_tf_mode(tf_mode)
        self.k = float(k)
        self.init(corpus)
        Base.set_idf(self)
        self.set_tf(k)

    def set_tf(self, k):
        k = float(k)
        self._weigh(
            lambda f, i: div((k + 1.0) * f, f + k * div(float(self.dl[i]), self.avgdl))
        )


class BM15(BM11):
    def set_tf(self, k):
        k = float(k)
        self._weigh(lambda f, i: div((k + 1.0) * f, f + k), reads_dl=False)


class BM25L(Base):
    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.delta = 0.0

    def set_model(self, corpus, k=1.5, b=0.75, delta=1.0, *, tf_mode="presence"):
        self.tf_mode = checked_tf_mode(tf_mode)
        self.k, self.b, self.delta = float(k), float(b), float(delta)
        self.init(corpus)
        Base.set_idf(self)
        self.set_tf(k, b, delta)

    def set_tf(self, k, b, delta):
        k, b, delta = float(k), float(b), float(delta)

        def weight(f, i):
            c = div(f, (1.0 - b) + div(b * float(self.dl[i]), self.avgdl))
            cd = c + delta
            return div((k + 1.0) * cd, cd + k)

        self._weigh(weight)


class BM25Plus(BM25L):
    def set_tf(self, k, b, delta):
        k, b, delta = float(k), float(b), float(delta)
        self._weigh(
            lambda f, i: bm25_weight(f, k, b, float(self.dl[i]), self.avgdl) + delta
        )


class BM25T(Base):
    """BM25 with a saturation parameter of its own per term, kept in optk_set.

    Base's set_tf(k, b) and set_model(corpus, k, b) are hidden: called through Base on a
    BM25T they dispatch to Base's empty operations.  init empties optk_set with the rest of
    the index; set_tf alone adds to it."""

    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = 0.0
        self.eps = 0.0
        self.max_iter = 0
        self.optk_set = {}

    def init(self, corpus):
        self.optk_set = {}
        super().init(corpus)

    def set_model(self, corpus, k=1.5, b=0.75, eps=0.05, max_iter=100, *, tf_mode="presence"):
        k, b, eps, max_iter = float(k), float(b), float(eps), uint32(max_iter)
        self.tf_mode = checked_tf_mode(tf_mode)
        corpus = [list(doc) for doc in corpus]
        self.k, self.b, self.eps, self.max_iter = k, b, eps, max_iter
        self.init(corpus)
        Base.set_idf(self)
        self.set_tf(k, b, eps, max_iter)

    def set_tf(self, k, b, eps, max_iter):
        k, b, eps, max_iter = float(k), float(b), float(eps), uint32(max_iter)
        n = self.doc_n
        if len(self.freq) < n or len(self.dl) < n:
            raise ValueError("index holds fewer entries than doc_n")
        avgdl = self.avgdl
        for word in list(self.df):
            f = [frequency(self.freq[i], word, self.tf_mode) for i in range(n)]
            sum_log_c = 0.0
            for i in range(n):
                # (dl / avgdl) * b + (1 - b): not the order of the weight below.
                c = div(f[i], div(float(self.dl[i]), avgdl) * b + (1.0 - b))
                if c > 0.0:
                    sum_log_c += clog(c)
            optk = self.compute_optimal_k(word, k, sum_log_c, eps, max_iter)
            self.optk_set[word] = optk
            self.tf[word] = [bm25_weight(f[i], optk, b, float(self.dl[i]), avgdl) for i in range(n)]

    def compute_optimal_k(self, word, k, sum_log_c, eps, max_iter):
        """Damped Newton search for g(k) = k ln k / (k - 1) meeting (sum_log_c + 1) / df.

        The loop is followed step by step, except that it ends early once its state
        (k, alpha, upper_bound) is a fixed point or k is NaN: every later iteration would
        repeat the last one, or keep k NaN, so the result is the same as after max_iter."""
        word = str(word)
        k, sum_log_c, eps, max_iter = float(k), float(sum_log_c), float(eps), uint32(max_iter)
        alpha = 1.0
        upper_bound = k
        for _ in range(max_iter):
            before = (k, alpha, upper_bound)
            if k > 1.0:
                g_value = clog(k) * div(k, k - 1.0)
                g_prime = div((k - 1.0) - clog(k), (k - 1.0) * (k - 1.0))
            else:  # also a NaN k
                g_value = k
                g_prime = 0.0
            if abs(g_prime) < eps:
                return k
            target = div(sum_log_c + 1.0, self.df.setdefault(word, 0.0))
            f_value = (g_value - target) * (g_value - target)
            f_prime = 2.0 * (g_value - target) * g_prime
            if f_prime < eps:  # signed: a negative derivative stops too
                return k
            k_new = k - div(f_value, f_prime)
            step = abs(k_new - k)
            if step < eps:
                return k_new
            if step < upper_bound:
                upper_bound = step
                k = k_new
            else:
                alpha = alpha * 0.5  # never reset
                k = k - alpha * div(f_value, f_prime)
            if math.isnan(k) or all(map(same_bits, before, (k, alpha, upper_bound))):
                return k
        return k


def as_double(value):
    """A double argument: any number; a str or bytes object is refused."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"a number is required, not {type(value).__name__}")
    return float(value)


def as_doubles(values):
    """A vector of doubles: any sequence of numbers, but not a str or bytes object."""
    return [as_double(v) for v in as_sequence(values)]


def as_sequence(value):
    """A vector: any sequence, but not a str or bytes object."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"a sequence is required, not {type(value).__name__}")
    return list(value)


def as_tokens(doc):
    """A document: a sequence of str (or bytes) tokens."""
    doc = as_sequence(doc)
    if not all(isinstance(token, (str, bytes, bytearray)) for token in doc):
        raise TypeError("a token is a str")
    return doc


def as_count(value):
    """An unsigned count argument (field_n): a non-negative int; floats are refused."""
    if isinstance(value, float):
        raise TypeError("an unsigned integer is required, not a float")
    value = operator.index(value)
    if value < 0:
        raise TypeError(f"{value} is negative")
    return value


def fitted(values, length, fill):
    """values cut to length, or filled up to it with fill; a new list."""
    values = list(values)[:length]
    return values + [fill] * (length - len(values))


class BM25F(Base):
    """Fielded documents: per-field statistics, per-field length normalisation (b) and
    weight (w), one saturation (k) of the combined frequency, and an IDF over the number of
    fields holding a term.

    Base's dl, df, freq and avgdl are scratch for one field at a time.  Base's set_tf(k, b)
    and set_model(corpus, k, b) are hidden: called through Base on a BM25F they dispatch to
    Base's empty operations.  field_df has no property on the extension; it is kept here
    because set_tf reads the field vocabularies from it."""

    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = []
        self.w = []
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []

    def set_model(self, corpus, k=1.5, b=(0.75, 0.75), w=(3.0, 1.0), *, tf_mode="presence"):
        corpus = [[as_tokens(doc) for doc in as_sequence(field)] for field in as_sequence(corpus)]
        k, b, w = as_double(k), as_doubles(b), as_doubles(w)
        tf_mode = checked_tf_mode(tf_mode)
        if len({len(field) for field in corpus}) > 1:
            raise ValueError("the fields hold different numbers of documents")
        field_n = len(corpus)
        b, w = fitted(b, field_n, 0.75), fitted(w, field_n, 1.0)
        self.k, self.b, self.w = k, b, w
        self.tf_mode = tf_mode
        # A second build starts from empty containers; a corpus without fields keeps doc_n.
        self.field_dl, self.field_avgdl, self.field_df, self.field_freq = [], [], [], []
        self.total_df, self.tf, self.idf = {}, {}, {}
        for field in corpus:
            self.init(field)
            self.field_dl.append(list(self.dl))
            self.field_avgdl.append(self.avgdl)
            self.field_df.append(dict(self.df))
            self.field_freq.append([dict(m) for m in self.freq])
            for word in self.df:
                self.total_df[word] = self.total_df.get(word, 0.0) + 1.0
            self.dl, self.df, self.freq = [], {}, []
            self.avgdl = 0.0
        self.dl, self.df, self.freq, self.avgdl = [], {}, [], 0.0
        self.set_tf(field_n, k, b, w)
        self.set_idf()

    def set_tf(self, field_n, k, b, w):
        field_n, k, b, w = as_count(field_n), as_double(k), as_doubles(b), as_doubles(w)
        n = self.doc_n
        stored = min(len(self.field_df), len(self.field_freq), len(self.field_dl),
                     len(self.field_avgdl))
        if field_n > stored:
            raise ValueError("field_n exceeds the number of stored fields")
        if len(b) < field_n or len(w) < field_n:
            raise ValueError("b or w holds fewer entries than field_n")
        for f in range(field_n):
            if len(self.field_freq[f]) < n or len(self.field_dl[f]) < n:
                raise ValueError("a field holds fewer documents than doc_n")
        if any(len(vec) < n for vec in self.tf.values()):
            raise ValueError("weight vector shorter than doc_n")
        for f in range(field_n):
            freq, dl, avgdl = self.field_freq[f], self.field_dl[f], self.field_avgdl[f]
            for word in self.field_df[f]:
                tf_vector = [frequency(freq[d], word, self.tf_mode) for d in range(n)]
                for d in range(n):
                    norm = div(b[f] * float(dl[d]), avgdl) + (1.0 - b[f])
                    tf_vector[d] = div(tf_vector[d] * w[f], norm)
                old = self.tf.get(word)
                if old is None:
                    self.tf[word] = list(tf_vector)
                else:
                    for d in range(n):
                        old[d] = tf_vector[d] + old[d]
        for vec in self.tf.values():
            for d in range(n):
                vec[d] = div((k + 1.0) * vec[d], k + vec[d])

    def set_idf(self):
        n_plus_1 = float((self.doc_n + 1) % UINT64)
        for word, v in self.total_df.items():
            self.idf[word] = clog(n_plus_1) - clog(float(v) + 0.5)

    def get_topk_docs(self, queries, docs, n=5):
        docs = [as_record(doc) for doc in docs]
        n = as_count(n)
        _, kept = self._select(queries, n)
        if any(i >= len(docs) for idx in kept for i in idx):
            raise IndexError("document index out of range of docs")
        return [[dict(docs[i]) for i in idx] for idx in kept]


def as_record(doc):
    """A document record: a dict from str to str."""
    if not isinstance(doc, dict) or not all(
            isinstance(key, str) and isinstance(value, str) for key, value in doc.items()):
        raise TypeError("a document record is a dict from str to str")
    return dict(doc)


MODELS = {
    cls.__name__: cls for cls in (Base, TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F)
}
