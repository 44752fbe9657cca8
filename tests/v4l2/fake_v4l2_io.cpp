/*
 * Answers the V4L2 backend's system calls from scripted device nodes instead of a kernel.
 * Test-side calls (AddNode, Fail, Produce, Unplug) fill the script. Backend calls first pass
 * through Injected, which counts each call and may pop a queued error, and then act on the
 * NodeState found through the fd table. Ioctl hands requests to Answer, which keeps each node's
 * format, buffers, queue and streaming flag, while DQBUF consumes the shared frame script. All
 * state sits under mutex_, and changed_ wakes both the Wait helpers and a blocked Poll whenever
 * counts, queues or mappings change.
 */
#include "fake_v4l2_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ovix::test {
namespace {

// Gives each request the name that Fail and Calls use; any other request is counted and failed
// under "unknown".
const char* RequestName(unsigned long request) {
  switch (request) {
    case VIDIOC_QUERYCAP: return "VIDIOC_QUERYCAP";
    case VIDIOC_ENUM_FMT: return "VIDIOC_ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES: return "VIDIOC_ENUM_FRAMESIZES";
    case VIDIOC_ENUM_FRAMEINTERVALS: return "VIDIOC_ENUM_FRAMEINTERVALS";
    case VIDIOC_QUERYCTRL: return "VIDIOC_QUERYCTRL";
    case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
    case VIDIOC_G_FMT: return "VIDIOC_G_FMT";
    case VIDIOC_S_PARM: return "VIDIOC_S_PARM";
    case VIDIOC_G_PARM: return "VIDIOC_G_PARM";
    case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
    case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
    case VIDIOC_QBUF: return "VIDIOC_QBUF";
    case VIDIOC_DQBUF: return "VIDIOC_DQBUF";
    case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
    case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
    default: return "unknown";
  }
}

// Bytes per frame by pixel format: NV12 at 640x480 is 460800, BGR24 takes three bytes per pixel,
// the 32-bit formats take four, and every other format takes two, as YUYV does.
uint32_t ImageSize(const v4l2_pix_format& f) {
  switch (f.pixelformat) {
    case V4L2_PIX_FMT_NV12: return f.width * f.height * 3 / 2;
    case V4L2_PIX_FMT_BGR24: return f.width * f.height * 3;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32: return f.width * f.height * 4;
    default: return f.width * f.height * 2;
  }
}

}  // namespace

void FakeV4l2Io::AddNode(FakeNode node) {
  std::lock_guard lock(mutex_);
  NodeState s;
  // The starting format is the first listed format at its first discrete size, or at the range
  // minimum when it lists no sizes; a node with no formats keeps a zeroed format.
  if (!node.formats.empty()) {
    const FakeFormat& f = node.formats.front();
    s.format.pixelformat = f.pixelFormat;
    s.format.width = f.sizes.empty() ? f.range.min_width : f.sizes.front().first;
    s.format.height = f.sizes.empty() ? f.range.min_height : f.sizes.front().second;
    s.format.sizeimage = ImageSize(s.format);
  }
  s.desc = node;
  // order_ keeps the order in which nodes were added, for ListNodes, because nodes_ is sorted by
  // path; adding the same path again replaces its state but lists it twice.
  order_.push_back(node.path);
  nodes_[node.path] = std::move(s);
}

void FakeV4l2Io::Fail(const std::string& name, int err, int times) {
  std::lock_guard lock(mutex_);
  // Errors queue per name and are used oldest first, so Fail("open", EBUSY, 2) fails the next two
  // opens.
  for (int i = 0; i < times; ++i) failures_[name].push_back(err);
}

void FakeV4l2Io::Produce(std::vector<FakeFrame> frames) {
  {
    std::lock_guard lock(mutex_);
    for (FakeFrame& f : frames) frames_.push_back(f);
    // Resets the idle count so that WaitIdlePolls counts only the polls after this batch.
    idlePolls_ = 0;
  }
  changed_.notify_all();
}

void FakeV4l2Io::Unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  }
  changed_.notify_all();
}

bool FakeV4l2Io::WaitIdlePolls(int count) {
  std::unique_lock lock(mutex_);
  // Each of these waits gives up after ten seconds and then returns false.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return idlePolls_ >= count; });
}

bool FakeV4l2Io::WaitDequeued(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return dequeued_ >= count; });
}

bool FakeV4l2Io::WaitUnmapped() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return mappings_.empty(); });
}

int FakeV4l2Io::Calls(const std::string& name) {
  std::lock_guard lock(mutex_);
  // A name never called reads as 0, since operator[] inserts a zero.
  return calls_[name];
}

int FakeV4l2Io::OpenFds() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(fds_.size());
}

int FakeV4l2Io::Mappings() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(mappings_.size());
}

bool FakeV4l2Io::Streaming() {
  std::lock_guard lock(mutex_);
  return std::any_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n.second.streaming; });
}

v4l2_pix_format FakeV4l2Io::CurrentFormat(const std::string& path) {
  std::lock_guard lock(mutex_);
  return nodes_.at(path).format;
}

// Counts every call, whether or not it fails; a queued error comes back negated, matching the
// negative-errno results of the other calls.
int FakeV4l2Io::Injected(const std::string& name) {
  ++calls_[name];
  auto it = failures_.find(name);
  if (it == failures_.end() || it->second.empty()) return 0;
  const int err = it->second.front();
  it->second.pop_front();
  return -err;
}

FakeV4l2Io::NodeState* FakeV4l2Io::NodeOf(int fd) {
  auto it = fds_.find(fd);
  // Maps an fd to its node, returning nullptr for an fd that is not open.
  return it == fds_.end() ? nullptr : &nodes_.at(it->second);
}

int FakeV4l2Io::ListNodes(std::vector<std::string>& out) {
  std::lock_guard lock(mutex_);
  out.clear();
  // A listing fails the way opendir would, and out is left empty.
  if (int r = Injected("opendir")) return r;
  out = order_;
  return 0;
}

int FakeV4l2Io::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (int r = Injected("open")) return r;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return -ENOENT;
  // openErrno lets a node appear in listings but refuse to open.
  if (it->second.desc.openErrno) return -it->second.desc.openErrno;
  fds_[nextFd_] = path;
  // Descriptors start at 100 and only grow, so a closed fd is never handed out again.
  return nextFd_++;
}

int FakeV4l2Io::Close(int fd) {
  std::lock_guard lock(mutex_);
  // close and munmap are counted but never take an injected error.
  ++calls_["close"];
  auto it = fds_.find(fd);
  if (it == fds_.end()) return -EBADF;
  const std::string path = it->second;
  fds_.erase(it);
  // The last close of a node ends whatever its user left behind, as a
  // driver does; the buffers stay allocated while still mapped.
  if (std::none_of(fds_.begin(), fds_.end(), [&](const auto& f) { return f.second == path; })) {
    NodeState& n = nodes_.at(path);
    n.streaming = false;
    n.queued.clear();
    // mappings_ is shared by all nodes, so a mapping on any node keeps these buffers allocated.
    if (mappings_.empty()) n.buffers.clear();
  }
  return 0;
}

int FakeV4l2Io::Ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  // Injection comes first, so an injected error wins even on a bad fd; after that, a bad fd gets
  // EBADF, and only a valid fd sees ENODEV after Unplug.
  if (int r = Injected(RequestName(request))) return r;
  NodeState* n = NodeOf(fd);
  if (!n) return -EBADF;
  if (unplugged_) return -ENODEV;
  const int r = Answer(*n, request, arg);
  // Successful dequeues are counted for WaitDequeued.
  if (request == VIDIOC_DQBUF && r == 0) {
    ++dequeued_;
    changed_.notify_all();
  }
  return r;
}

int FakeV4l2Io::Answer(NodeState& n, unsigned long request, void* arg) {
  const FakeNode& desc = n.desc;
  auto findFormat = [&](uint32_t pf) -> const FakeFormat* {
    for (const FakeFormat& f : desc.formats)
      if (f.pixelFormat == pf) return &f;
    return nullptr;
  };
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      std::strncpy(reinterpret_cast<char*>(c->driver), "fake", sizeof(c->driver));
      std::strncpy(reinterpret_cast<char*>(c->card), desc.card.c_str(), sizeof(c->card));
      std::strncpy(reinterpret_cast<char*>(c->bus_info), desc.busInfo.c_str(), sizeof(c->bus_info));
      // capabilities adds DEVICE_CAPS, which marks device_caps as filled, and META_CAPTURE, so the
      // two fields differ.
      c->capabilities = desc.deviceCaps | V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE;
      c->device_caps = desc.deviceCaps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      // Indexes the node's formats in order; an index past the end gives EINVAL, which ends a V4L2
      // enumeration.
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= desc.formats.size()) return -EINVAL;
      d->pixelformat = desc.formats[d->index].pixelFormat;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* e = static_cast<v4l2_frmsizeenum*>(arg);
      const FakeFormat* f = findFormat(e->pixel_format);
      if (!f) return -EINVAL;
      if (f->sizeType == V4L2_FRMSIZE_TYPE_DISCRETE) {
        if (e->index >= f->sizes.size()) return -EINVAL;
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete = {f->sizes[e->index].first, f->sizes[e->index].second};
        return 0;
      }
      // Stepwise and continuous sizes are a single entry at index 0 that carries the range.
      if (e->index > 0) return -EINVAL;
      e->type = f->sizeType;
      e->stepwise = f->range;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* e = static_cast<v4l2_frmivalenum*>(arg);
      const FakeFormat* f = findFormat(e->pixel_format);
      if (!f) return -EINVAL;
      if (f->intervalType == V4L2_FRMIVAL_TYPE_DISCRETE) {
        if (e->index >= f->intervals.size()) return -EINVAL;
        e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        e->discrete = f->intervals[e->index];
        return 0;
      }
      if (e->index > 0) return -EINVAL;
      e->type = f->intervalType;
      e->stepwise = f->intervalRange;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      // Strips the enumeration flags to get the id that the walk continues after.
      const uint32_t id = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
      // Only the NEXT_CTRL walk is answered, and it yields brightness once: a walk from 0 gets
      // brightness, and the next query, starting at brightness, gets EINVAL and ends the walk.
      if (!desc.controls || !(q->id & V4L2_CTRL_FLAG_NEXT_CTRL) || id >= V4L2_CID_BRIGHTNESS) return -EINVAL;
      *q = {};
      q->id = V4L2_CID_BRIGHTNESS;
      q->type = V4L2_CTRL_TYPE_INTEGER;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      // The format cannot change while streaming or while buffers are allocated.
      if (n.streaming || !n.buffers.empty()) return -EBUSY;
      v4l2_pix_format p = f->fmt.pix;
      // An unlisted pixel format falls back to the current one; the adjust hook may then change
      // the result, and sizeimage is recomputed from what remains.
      if (!findFormat(p.pixelformat)) p.pixelformat = n.format.pixelformat;
      if (desc.adjust) desc.adjust(p);
      p.sizeimage = ImageSize(p);
      n.format = p;
      f->fmt.pix = p;
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      f->fmt.pix = n.format;
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      // The interval is stored as requested and reported back by G_PARM; no range is enforced.
      n.timePerFrame = p->parm.capture.timeperframe;
      return 0;
    }
    case VIDIOC_G_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe = n.timePerFrame;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (n.streaming) return -EBUSY;
      // A count of 0 frees the buffers; a nonzero count while buffers exist gives EBUSY, so a new
      // allocation needs a free first.
      if (r->count > 0 && !n.buffers.empty()) return -EBUSY;
      n.buffers.clear();
      n.queued.clear();
      // Grants at most four buffers, each sized by the current format's sizeimage, and writes the
      // granted count back.
      r->count = std::min<uint32_t>(r->count, 4);
      for (uint32_t i = 0; i < r->count; ++i) n.buffers.emplace_back(n.format.sizeimage);
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= n.buffers.size()) return -EINVAL;
      b->length = static_cast<uint32_t>(n.buffers[b->index].size());
      // Each buffer gets a page-sized offset slot: index 2 gives 8192, which Mmap divides back to
      // 2.
      b->m.offset = static_cast<uint32_t>(b->index * kPage);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= n.buffers.size()) return -EINVAL;
      // DQBUF fills queued indices in FIFO order; the notify wakes a Poll that is waiting for a
      // ready buffer.
      n.queued.push_back(b->index);
      changed_.notify_all();
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Returns EAGAIN, as a non-blocking dequeue does, unless the node is streaming, a buffer is
      // queued and a frame is scripted.
      if (!Ready(n)) return -EAGAIN;
      const FakeFrame f = frames_.front();
      frames_.pop_front();
      const uint32_t index = n.queued.front();
      n.queued.pop_front();
      std::vector<uint8_t>& mem = n.buffers[index];
      // Every byte of the buffer takes the frame's fill value, so tests can tell frames apart.
      std::fill(mem.begin(), mem.end(), f.fill);
      b->index = index;
      // A bytesUsed of 0 reports the whole buffer.
      b->bytesused = f.bytesUsed ? f.bytesUsed : static_cast<uint32_t>(mem.size());
      b->flags = f.flags;
      // For example, a stampUs of 1500000 gives 1 s and 500000 us.
      b->timestamp.tv_sec = f.stampUs / 1'000'000;
      b->timestamp.tv_usec = f.stampUs % 1'000'000;
      return 0;
    }
    case VIDIOC_STREAMON:
      // Streaming needs allocated buffers.
      if (n.buffers.empty()) return -EINVAL;
      n.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      n.streaming = false;
      // Stopping drops every queued buffer, so dequeues fail until buffers are queued again.
      n.queued.clear();
      return 0;
    default:
      // ENOTTY is the errno for an ioctl the device does not support.
      return -ENOTTY;
  }
}

// A frame can be delivered only when the node is streaming, a buffer is queued and a frame is
// scripted; frames_ is shared by all nodes.
bool FakeV4l2Io::Ready(const NodeState& n) const { return n.streaming && !n.queued.empty() && !frames_.empty(); }

int FakeV4l2Io::Mmap(int fd, size_t length, int64_t offset, void*& out) {
  std::lock_guard lock(mutex_);
  out = nullptr;
  if (int r = Injected("mmap")) return r;
  NodeState* n = NodeOf(fd);
  if (!n) return -EBADF;
  // The offset comes from QUERYBUF as index*kPage; an unknown index, or a length larger than the
  // buffer, gives EINVAL.
  const auto index = static_cast<size_t>(offset / kPage);
  if (index >= n->buffers.size() || length > n->buffers[index].size()) return -EINVAL;
  out = n->buffers[index].data();
  // Mappings are keyed by buffer address, so mapping the same buffer twice leaves a single entry.
  mappings_[out] = length;
  return 0;
}

int FakeV4l2Io::Munmap(void* addr, size_t) {
  std::lock_guard lock(mutex_);
  ++calls_["munmap"];
  // An unknown address gives EINVAL; the notify wakes WaitUnmapped.
  const bool known = mappings_.erase(addr) > 0;
  changed_.notify_all();
  return known ? 0 : -EINVAL;
}

int FakeV4l2Io::Poll(int fd, int timeoutMs, short& revents) {
  std::unique_lock lock(mutex_);
  revents = 0;
  if (int r = Injected("poll")) return r;
  NodeState* n = NodeOf(fd);
  if (!n) return -EBADF;
  auto settled = [&] { return unplugged_ || Ready(*n); };
  // A poll that finds nothing ready counts as idle and wakes WaitIdlePolls before blocking for up
  // to timeoutMs.
  if (!settled()) {
    ++idlePolls_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), settled);
  }
  // Unplug takes precedence over ready frames and reports both error and hangup.
  if (unplugged_) {
    revents = POLLERR | POLLHUP;
    return 1;
  }
  // When the wait times out with nothing ready, this returns 0, as poll does.
  if (!Ready(*n)) return 0;
  revents = POLLIN;
  return 1;
}

}  // namespace ovix::test
