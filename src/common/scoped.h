// One move-only owner per OS resource. A traits type names the handle type, its invalid
// value, how to test it and how to close it.
#pragma once

#include <utility>

namespace upd {

template <typename Traits>
class Scoped {
 public:
  using Handle = typename Traits::Handle;

  Scoped() noexcept : handle_(Traits::Invalid()) {}
  explicit Scoped(Handle handle) noexcept : handle_(handle) {}
  ~Scoped() { Reset(); }

  Scoped(Scoped&& other) noexcept : handle_(other.Release()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  Handle Get() const noexcept { return handle_; }
  bool IsValid() const noexcept { return Traits::IsValid(handle_); }

  // Gives up ownership without closing.
  Handle Release() noexcept { return std::exchange(handle_, Traits::Invalid()); }

  // Closes the current value (if any) before taking the new one.
  void Reset(Handle handle = Traits::Invalid()) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (Traits::IsValid(old)) Traits::Close(old);
  }

 private:
  Handle handle_;
};

}  // namespace upd
