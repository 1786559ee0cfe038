#pragma once
// An immutable array that either owns its entries or views entries that something else keeps
// alive (a buffer or a mapped file an index was loaded from), so that a load need not copy them.
// Reads cost the same either way; an edit first copies a viewed array into one of its own.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace termsift {

template <class T>
class Array {
public:
    Array() = default;
    Array(std::vector<T> owned) : own_(std::move(owned)), view_(own_) {}  // NOLINT(google-explicit-constructor)
    // Views `entries`, which stay valid for as long as `keep` lives.
    Array(std::span<const T> entries, std::shared_ptr<const void> keep) : view_(entries), keep_(std::move(keep)) {}

    Array(const Array& other) { *this = other; }
    Array(Array&& other) noexcept { *this = std::move(other); }
    Array& operator=(const Array& other) {
        if (this == &other) return *this;
        own_ = other.own_;
        keep_ = other.keep_;
        view_ = keep_ ? other.view_ : std::span<const T>(own_);
        return *this;
    }
    Array& operator=(Array&& other) noexcept {
        if (this == &other) return *this;
        own_ = std::move(other.own_);  // the buffer moves with its entries: a view of it stays valid
        keep_ = std::move(other.keep_);
        view_ = keep_ ? other.view_ : std::span<const T>(own_);
        other.own_.clear();
        other.keep_.reset();
        other.view_ = {};
        return *this;
    }
    ~Array() = default;

    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const T* data() const { return view_.data(); }
    const T& operator[](std::size_t i) const { return view_[i]; }
    const T& front() const { return view_.front(); }
    const T& back() const { return view_.back(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    operator std::span<const T>() const { return view_; }  // NOLINT(google-explicit-constructor)
    std::span<const T> span() const { return view_; }
    // Whether the entries belong to something else.
    bool viewing() const { return keep_ != nullptr; }

    // Hands the entries, as a vector of this array's own, to `edit`.
    template <class Edit>
    void edit(Edit&& edit) {
        if (keep_) {
            own_.assign(view_.begin(), view_.end());
            keep_.reset();
        }
        edit(own_);
        view_ = own_;
    }

private:
    std::vector<T> own_;
    std::span<const T> view_;
    std::shared_ptr<const void> keep_;
};

}  // namespace termsift
