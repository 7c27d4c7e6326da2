// A WebView2 completion or event handler from a callable, without WRL's
// runtime-class machinery (mingw has ComPtr but not Callback).
#pragma once

#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>

namespace ov::win32 {

template <class Interface, class Signature = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == iid_) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID iid_;
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// Takes over the reference the caller owns. mingw's ComPtr::Attach adds one
// of its own (WRL's does not), so every object attached that way would leak.
template <class T>
Microsoft::WRL::ComPtr<T> adopt(T* owned) {
  Microsoft::WRL::ComPtr<T> out(owned);
  if (owned != nullptr) owned->Release();
  return out;
}

// `iid` is the handler interface's IID_ constant from WebView2.h.
template <class Interface, class Fn>
Microsoft::WRL::ComPtr<Interface> handler(const IID& iid, Fn fn) {
  return adopt<Interface>(new Handler<Interface>(iid, std::move(fn)));
}

}  // namespace ov::win32
