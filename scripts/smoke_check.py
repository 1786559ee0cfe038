"""What a user gets from the wheel alone: termsift imports, knows its version, carries its types and
ranks (run by scripts/test.sh in a fresh environment, outside the checkout)."""

import importlib.metadata
import pathlib

import termsift

assert termsift.__version__ == importlib.metadata.version("termsift")
package = pathlib.Path(termsift.__file__).parent
assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
model = termsift.BM25()
model.set_model([["a", "b"], ["b", "c"], ["c"]])
scores, indices = model.get_topk([["a"]], n=2)
assert indices == [[0, 1]] and scores[0][0] > 0.0 == scores[0][1], (scores, indices)
print(f"termsift {termsift.__version__} from {package}: imports and ranks")
