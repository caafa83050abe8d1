#pragma once

// The small COM objects the WebView2 API asks its caller to supply: event
// and completion handlers around a lambda, and the environment options that
// register the app scheme. (The SDK's own helpers need MSVC's WRL.)

#include <windows.h>

#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pennark::shell::webview2 {

using Microsoft::WRL::ComPtr;

// Names one interface a COM object implements, with its IID.
template <typename Interface, const IID& kIid>
struct Implements {
  using Type = Interface;
  static constexpr const IID& iid = kIid;
};

// Reference counting and QueryInterface for the interfaces named.
template <typename First, typename... Rest>
class ComObject : public First::Type, public Rest::Type... {
 public:
  // Release() deletes through this class, so the destructor must be virtual for the derived
  // members to go too.
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local, because after `delete this` the member may no
    // longer be read.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Several bases may each carry an IUnknown, so one is picked: COM identity needs the same
    // pointer for IUnknown on every query. The casts below matter as well, since each base has its
    // own vtable pointer and the caller uses the void* as the type it asked for.
    if (IsEqualIID(iid, IID_IUnknown)) *out = static_cast<typename First::Type*>(this);
    ((!*out && IsEqualIID(iid, First::iid) ? (*out = static_cast<typename First::Type*>(this)) : nullptr), ...,
     (!*out && IsEqualIID(iid, Rest::iid) ? (*out = static_cast<typename Rest::Type*>(this)) : nullptr));
    if (!*out) return E_NOINTERFACE;
    // The caller receives a reference of its own and must release it.
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// Holds the one reference a new object (or a call that makes one) hands its
// caller. Not ComPtr::Attach: mingw's takes a reference of its own, so what it
// holds is never freed.
template <typename Interface>
ComPtr<Interface> adopt(Interface* object) {
  ComPtr<Interface> held;
  *held.ReleaseAndGetAddressOf() = object;
  return held;
}

// Left undefined, so an Invoke that does not return HRESULT fails to compile; the specialisation
// below takes the argument list apart from the member pointer's type.
template <typename Interface, const IID& kIid, typename Signature>
class HandlerOf;

// A handler whose Invoke calls a lambda with the same arguments.
template <typename Interface, const IID& kIid, typename... Args>
class HandlerOf<Interface, kIid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public ComObject<Implements<Interface, kIid>> {
 public:
  explicit HandlerOf(std::function<HRESULT(Args...)> call) : call_(std::move(call)) {}
  // No exception may unwind into the runtime.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return call_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  std::function<HRESULT(Args...)> call_;
};

// handler<ICoreWebView2XxxHandler, IID_ICoreWebView2XxxHandler>(lambda)
template <typename Interface, const IID& kIid, typename Call>
ComPtr<Interface> handler(Call&& call) {
  using Object = HandlerOf<Interface, kIid, decltype(&Interface::Invoke)>;
  return adopt<Interface>(new Object(std::forward<Call>(call)));
}

// A copy the caller frees with CoTaskMemFree, as the API's getters promise.
inline HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // The terminator is counted: with the two-byte wchar_t of Windows, "app" takes (3 + 1) * 2 = 8
  // bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// The app scheme as WebView2 must know it before the environment is made:
// secure (so the page is a secure context), with a host part.
class SchemeRegistration final
    : public ComObject<Implements<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration>> {
 public:
  SchemeRegistration(std::wstring scheme, std::vector<std::wstring> origins)
      : scheme_(std::move(scheme)), origins_(std::move(origins)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return co_string(scheme_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return set(value, secure_); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
    secure_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    // Both outputs are cleared first, and set again only when the whole list is built, so a failed
    // allocation leaves the caller a count of 0 and nothing to free.
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    if (origins_.empty()) return S_OK;
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(origins_.size() * sizeof(LPWSTR)));
    if (!list) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < origins_.size(); ++i) {
      if (FAILED(co_string(origins_[i], &list[i]))) {
        // Only the entries before i hold strings: a failure at i = 2 frees entries 0 and 1, then
        // the array.
        for (std::size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
        CoTaskMemFree(list);
        return E_OUTOFMEMORY;
      }
    }
    *count = static_cast<UINT32>(origins_.size());
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    // The strings are copied, so the caller's array need not outlive the call.
    origins_.assign(origins, origins + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return set(value, authority_); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
    authority_ = value;
    return S_OK;
  }

 private:
  static HRESULT set(BOOL* out, BOOL value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  std::wstring scheme_;
  std::vector<std::wstring> origins_;
  BOOL secure_ = TRUE;
  BOOL authority_ = TRUE;
};

// Environment options: the defaults, plus the custom scheme registrations.
class EnvironmentOptions final
    : public ComObject<Implements<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions>,
                       Implements<ICoreWebView2EnvironmentOptions4, IID_ICoreWebView2EnvironmentOptions4>> {
 public:
  explicit EnvironmentOptions(std::wstring target_version) : target_version_(std::move(target_version)) {}
  ~EnvironmentOptions() override {
    for (auto* registration : schemes_) registration->Release();
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return co_string(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    // Null is stored as an empty string, since a wstring cannot be assigned from a null pointer.
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return co_string(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_string(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (!count || !out) return E_POINTER;
    *count = 0;
    *out = nullptr;
    if (schemes_.empty()) return S_OK;
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      list[i] = schemes_[i];
      // The caller gets a reference with each pointer, beside the one schemes_ keeps, and frees
      // the array itself with CoTaskMemFree.
      list[i]->AddRef();
    }
    *count = static_cast<UINT32>(schemes_.size());
    *out = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** list) override {
    for (auto* registration : schemes_) registration->Release();
    schemes_.clear();
    for (UINT32 i = 0; i < count; ++i) {
      list[i]->AddRef();
      schemes_.push_back(list[i]);
    }
    return S_OK;
  }

 private:
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
  // Raw pointers, each owning one reference: whatever adds or removes an entry must call AddRef or
  // Release to match.
  std::vector<ICoreWebView2CustomSchemeRegistration*> schemes_;
};

}  // namespace pennark::shell::webview2
