// What the V4L2 backend's tests share: a scripted kernel behind a provider
// of its own, a camera bound from it, and an input pin that records what the
// camera delivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_v4l2_io.h"
#include "platform/capture/capture_filter.h"
#include "platform/capture/linux/v4l2_devices.h"

namespace ovix::test {

// A node with one discrete YUYV size (and the given extra formats first).
inline FakeNode CaptureNode(const std::string& path, std::vector<FakeFormat> formats = {}) {
  // Formats that are passed in are used as they are. Only an empty list gets the default entry:
  // 640x480 and 320x240, each at 1/30 s and 1/15 s, which the API test counts as four
  // capabilities.
  FakeNode n;
  n.path = path;
  if (formats.empty()) {
    FakeFormat yuyv;
    yuyv.sizes = {{640, 480}, {320, 240}};
    yuyv.intervals = {{1, 30}, {1, 15}};
    formats.push_back(yuyv);
  }
  n.formats = std::move(formats);
  return n;
}

// Stands in for a downstream filter. Its one input pin accepts any connection and keeps a copy of
// every buffer with its time. mutex_ guards these copies because Receive runs on the camera's
// streaming thread.
class RecordingSink final : public platform::Filter {
 public:
  struct Buffer {
    std::vector<uint8_t> bytes;
    int64_t time;
  };

  platform::Pin& In() { return pin_; }
  std::vector<platform::Pin*> Pins() override { return {&pin_}; }

  // Gives up after 10 seconds and returns false, so a stalled stream fails the assertion instead
  // of hanging.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return buffers_.size() >= count; });
  }
  std::vector<Buffer> Buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::optional<platform::MediaType> Type() {
    std::lock_guard lock(mutex_);
    return type_;
  }
  // Runs inside every Receive, after the buffer was recorded.
  std::function<void()> onBuffer;

 private:
  // Only the peer's Connect drives a connection. The pin's own Connect refuses, and
  // ReceiveConnection just records the peer and the type.
  class InPin final : public platform::Pin {
   public:
    explicit InPin(RecordingSink& s) : s_(s) {}
    platform::PinDirection Direction() const override { return platform::PinDirection::Input; }
    platform::Filter& Owner() override { return s_; }
    // The pin offers no types and accepts every one, so the type the camera proposes becomes the
    // connection type.
    HRESULT EnumMediaTypes(std::vector<platform::MediaType>& out) override {
      out.clear();
      return S_OK;
    }
    HRESULT QueryAccept(const platform::MediaType&) override { return S_OK; }
    HRESULT Connect(platform::Pin&, const platform::MediaType*) override { return E_UNEXPECTED; }
    HRESULT ReceiveConnection(platform::Pin& peer, const platform::MediaType& type) override {
      std::lock_guard lock(s_.mutex_);
      s_.peer_ = &peer;
      s_.type_ = type;
      return S_OK;
    }
    HRESULT Disconnect() override {
      std::lock_guard lock(s_.mutex_);
      s_.peer_ = nullptr;
      s_.type_.reset();
      return S_OK;
    }
    platform::Pin* ConnectedTo() override {
      std::lock_guard lock(s_.mutex_);
      return s_.peer_;
    }
    HRESULT ConnectionMediaType(platform::MediaType& out) override {
      std::lock_guard lock(s_.mutex_);
      if (!s_.type_) return VFW_E_NOT_CONNECTED;
      out = *s_.type_;
      return S_OK;
    }
    // The copy is taken under the lock, and waiters are woken after the lock is released. onBuffer
    // runs outside the lock, so it may call Stop or other camera methods from the streaming
    // thread.
    HRESULT Receive(const uint8_t* data, size_t length, int64_t time) override {
      {
        std::lock_guard lock(s_.mutex_);
        s_.buffers_.push_back({std::vector<uint8_t>(data, data + length), time});
      }
      s_.arrived_.notify_all();
      if (s_.onBuffer) s_.onBuffer();
      return S_OK;
    }

   private:
    RecordingSink& s_;
  };

  // The pin holds only a reference back to the sink, so it is built in place as a member and does
  // not outlive the sink.
  InPin pin_{*this};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Buffer> buffers_;
  platform::Pin* peer_ = nullptr;
  std::optional<platform::MediaType> type_;
};

// Each test gets a fresh scripted kernel and a provider over it. Unlike the API test, nothing is
// registered with the library.
class V4l2Fixture : public testing::Test {
 protected:
  std::shared_ptr<FakeV4l2Io> io_ = std::make_shared<FakeV4l2Io>();
  platform::v4l2::V4l2DeviceProvider provider_{io_};

  // The monikers the provider lists now.
  std::vector<std::unique_ptr<platform::CaptureMoniker>> List() {
    std::vector<std::unique_ptr<platform::CaptureMoniker>> out;
    std::unique_ptr<platform::CaptureDeviceEnumerator> e;
    // A failed enumeration and an empty one look the same to callers: both give an empty list.
    if (Failed(provider_.EnumerateVideoDevices(e)) || !e) return out;
    std::unique_ptr<platform::CaptureMoniker> m;
    while (e->Next(m) == S_OK && m) out.push_back(std::move(m));
    return out;
  }
  // The filter of the first listed node.
  std::shared_ptr<platform::Filter> BindFirst(HRESULT* result = nullptr) {
    auto list = List();
    std::shared_ptr<platform::Filter> f;
    // E_FAIL stands for an empty listing, and the filter stays null whenever binding fails.
    const HRESULT hr = list.empty() ? E_FAIL : list.front()->BindToFilter(f);
    if (result) *result = hr;
    return f;
  }
  // The capture output is taken to be the filter's first pin.
  static platform::Pin& CapturePin(platform::Filter& f) { return *f.Pins().front(); }
};

}  // namespace ovix::test
