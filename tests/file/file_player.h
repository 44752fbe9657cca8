// A file source playing through the C interface, as the file tests watch
// it: the pictures and PCM of both outputs and the events, awaited on a
// condition.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ovixcapture.h"

namespace ovix {

// Every wait in these tests gives up after this long, so a source that stalls fails the wait
// instead of hanging the run.
inline constexpr auto kPatience = std::chrono::seconds(30);

inline OvixFileSourceConfig ConfigFor(const std::string& path) {
  OvixFileSourceConfig c{};
  // Each byte is widened on its own to OvixWChar, and the copy stops one short of OVIX_PATH_SIZE,
  // so the last element keeps the zero from value-initialisation and a longer path is cut short.
  for (size_t i = 0; i < path.size() && i + 1 < OVIX_PATH_SIZE; ++i) c.path[i] = static_cast<OvixWChar>(path[i]);
  return c;
}

// What a playing source hands out: frames of both outputs and its events,
// awaited on a condition.
class Player {
 public:
  // With keepPictures false, no picture bytes are copied, but timestamps and frame indices are
  // still recorded.
  explicit Player(const std::string& path, bool keepPictures = true) : keepPictures_(keepPictures) {
    const OvixFileSourceConfig c = ConfigFor(path);
    Create(c);
  }
  explicit Player(const OvixFileSourceConfig& c) { Create(c); }
  // Tests that destroy the source themselves set source to nullptr first, so it is not destroyed a
  // second time here.
  ~Player() {
    if (source) OVIX_DestroyPort(source);
  }

  int Start() { return OVIX_Start(source); }

  // The predicate runs with mutex held, so it may read the recorded fields directly. The call
  // returns false once kPatience has passed without the predicate holding.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, done);
  }
  // Takes no lock: callers must hold mutex, as they do inside a WaitFor predicate or under their
  // own lock_guard.
  int Events(int type) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.type == type; }));
  }
  bool WaitForEvents(int type, int count) {
    return WaitFor([&] { return Events(type) >= count; });
  }
  // The result of OVIX_FileSourceGetInfo is dropped, so on failure this returns the zeroed struct.
  OvixFileSourceInfo Info() {
    OvixFileSourceInfo info{};
    OVIX_FileSourceGetInfo(source, &info);
    return info;
  }

  // Every field below source is written by the callbacks under mutex, from the source's threads,
  // and read by the test under the same mutex.
  OvixPortHandle source = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pictures;
  std::vector<int64_t> videoTimes;
  std::vector<int64_t> frameIndices;
  std::string pcm;
  std::vector<int64_t> audioTimes;
  std::vector<OvixFileSourceEvent> events;
  // Both hooks are called after the lock is released, so they may lock mutex or call back into the
  // source.
  std::function<void(const OvixFileSourceEvent&)> onEvent;
  std::function<void()> onPicture;

 private:
  // Callbacks are registered before Start so that no frame or event is missed. this is the user
  // pointer, so the Player must outlive the source; the destructor destroys the source first.
  void Create(const OvixFileSourceConfig& c) {
    source = OVIX_CreateFileSource(&c);
    EXPECT_NE(source, nullptr);
    OVIX_SetVideoFrameCallback(OVIX_FileSourceGetVideoOutput(source), &Player::OnVideo, this);
    OVIX_SetAudioFrameCallback(OVIX_FileSourceGetAudioOutput(source), &Player::OnAudio, this);
    OVIX_FileSourceSetEventCallback(source, &Player::OnEvent, this);
  }
  static void OnVideo(const OvixVideoFrame* f, void* user) {
    auto* p = static_cast<Player*>(user);
    {
      std::lock_guard lock(p->mutex);
      if (p->keepPictures_) {
        // This checks that the chroma plane starts right after width × height luma bytes, so one
        // contiguous copy of width × height × 3 / 2 bytes holds the whole picture, for example
        // 115200 bytes at 320x240.
        EXPECT_EQ(f->data[1], f->data[0] + static_cast<size_t>(f->width) * f->height);
        p->pictures.emplace_back(reinterpret_cast<const char*>(f->data[0]),
                                 static_cast<size_t>(f->width) * f->height * 3 / 2);
      }
      p->videoTimes.push_back(f->timestamp);
      p->frameIndices.push_back(f->frameIndex);
    }
    // The notify comes after the lock is released, so woken waiters do not block on the mutex.
    p->changed.notify_all();
    if (p->onPicture) p->onPicture();
  }
  static void OnAudio(const OvixAudioFrame* f, void* user) {
    auto* p = static_cast<Player*>(user);
    {
      std::lock_guard lock(p->mutex);
      // The PCM is appended as raw bytes, so the whole run can be compared byte for byte with one
      // decode.
      p->pcm.append(reinterpret_cast<const char*>(f->data), static_cast<size_t>(f->size));
      p->audioTimes.push_back(f->timestamp);
    }
    p->changed.notify_all();
  }
  static void OnEvent(OvixPortHandle, const OvixFileSourceEvent* e, void* user) {
    auto* p = static_cast<Player*>(user);
    {
      std::lock_guard lock(p->mutex);
      p->events.push_back(*e);
    }
    p->changed.notify_all();
    if (p->onEvent) p->onEvent(*e);
  }
  bool keepPictures_ = true;
};

}  // namespace ovix
