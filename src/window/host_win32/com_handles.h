// Owning handles for the COM objects, strings and registry keys the MSHTML host
// obtains, so every path out of an operation releases them.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <utility>

namespace corvane::win32 {

// One owned reference on a COM interface.
template <typename Interface>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = other.pointer_;
            other.pointer_ = nullptr;
        }
        return *this;
    }
    ~ComPtr() { reset(); }

    Interface* get() const { return pointer_; }
    Interface* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // The slot a Query/Get call writes a fresh reference into.
    Interface** put() {
        reset();
        return &pointer_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (pointer_) pointer_->Release();
        pointer_ = nullptr;
    }

private:
    Interface* pointer_ = nullptr;
};

// Asks source for Interface; an empty pointer when it is refused.
template <typename Interface, typename Source>
ComPtr<Interface> query(Source* source) {
    ComPtr<Interface> result;
    if (source == nullptr || FAILED(source->QueryInterface(__uuidof(Interface), result.putVoid()))) result.reset();
    return result;
}

struct BstrFree {
    void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// A BSTR holding UTF-8 text as UTF-16; empty on a conversion or allocation failure.
Bstr utf8ToBstr(const char* text);

struct RegistryKeyClose {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyClose>;

}  // namespace corvane::win32
