// What surviving a crash costs on each recording path, against the same
// path without it, in the same run:
//
// - the direct path: the MP4 writer with its recovery journal on and off,
//   fed 5 s of 1920x1080 H.264 at 60 fps from the virtual camera's encoder
//   with 48 kHz AAC-sized audio frames: the writing thread's CPU time and
//   the bytes it hands to write() (MP4 and journal), each as a ratio
//   (goal < 1.02 for both). Without the journal nothing is synced and the
//   kernel's own threads write the pages back later, unmeasured; so the
//   journal is also set against the same file made durable once at its end
//   (fdatasync after Finalize, arg 2), which is the same disk work. And plain fwrite of the same bytes with and
//   without the writer's sync at every key picture, which parts the
//   journal's own cost from that of the sync its durability order needs;
// - the encoder path: the platform sink writer writing 4 s of 1280x720 NV12
//   at 30 fps with 48 kHz stereo PCM, in the regular layout, fragmented,
//   and fragmented with each fragment synced to the disk: the process's CPU
//   time (encoders included), the wall time and the file's bytes, as ratios
//   to the regular layout.
//
// Files go to OVIX_BENCH_DIR (default /tmp): syncing costs what that file
// system makes it cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/capture/virtual/h264_test_encoder.h"
#include "platform/media/linux/sink_writer_libav.h"
#include "platform/media/media_sample.h"
#include "platform/media/sink_writer.h"
#include "record/h264_nal.h"
#include "record/mp4_journal.h"
#include "record/mp4_writer.h"
#include "run_times.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Dir() {
  const char* d = std::getenv("OVIX_BENCH_DIR");
  return d && *d ? d : "/tmp";
}
const std::string kPath = Dir() + "/ovix_bench_crash_safety_" + std::to_string(getpid()) + ".mp4";

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double ProcessCpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}
// Bytes this process has handed to write() and its kin so far.
double WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// Per benchmark run name, the medians' sources: every iteration's figures.
struct Figures {
  std::vector<double> cpuMs, bytes;
};
std::map<std::string, Figures> gFigures;
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- The direct path ----------------------------------------------------

constexpr int kDirectW = 1920, kDirectH = 1080, kDirectFps = 60, kDirectPictures = 300;

// The virtual camera's H.264 (libx264, a key picture every second) of a
// moving, noisy picture; made once.
struct DirectStream {
  std::vector<Bytes> units;
  Bytes sps, pps;
};
const DirectStream& Stream() {
  static const DirectStream s = [] {
    DirectStream d;
    std::unique_ptr<ovix::virt::H264TestEncoder> encoder;
    if (ovix::virt::H264TestEncoder::Open(kDirectW, kDirectH, kDirectFps, encoder) != ovix::S_OK) return d;
    uint32_t noise = 1;
    for (int i = 0; static_cast<int>(d.units.size()) < kDirectPictures && i < kDirectPictures * 2; ++i) {
      encoder->BeginPicture();
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? kDirectW : kDirectW / 2, h = p == 0 ? kDirectH : kDirectH / 2;
        for (int y = 0; y < h; ++y) {
          uint8_t* row = encoder->Plane(p) + static_cast<size_t>(y) * encoder->Stride(p);
          for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            row[x] = static_cast<uint8_t>(p == 0 ? (x + y + 4 * i) / 2 + (noise >> 29) : 128 + ((x + i) >> 5) % 8);
          }
        }
      }
      Bytes unit;
      if (encoder->Encode(unit) == ovix::S_OK && !unit.empty()) d.units.push_back(std::move(unit));
    }
    // The parameter sets lead the first access unit.
    const Bytes& first = d.units.empty() ? Bytes{} : d.units[0];
    size_t codeLength = 0;
    for (size_t at = ovix::FindStartCode(first.data(), first.size(), 0, &codeLength); at < first.size();) {
      const size_t begin = at + codeLength;
      size_t nextLength = 0;
      const size_t next = ovix::FindStartCode(first.data(), first.size(), begin, &nextLength);
      const size_t end = std::min(next, first.size());
      if (begin < end && (first[begin] & 0x1F) == 7) d.sps.assign(first.begin() + begin, first.begin() + end);
      if (begin < end && (first[begin] & 0x1F) == 8) d.pps.assign(first.begin() + begin, first.begin() + end);
      at = next;
      codeLength = nextLength;
    }
    return d;
  }();
  return s;
}

void BM_DirectWriter(benchmark::State& state) {
  const DirectStream& s = Stream();
  if (s.units.size() != kDirectPictures || s.sps.empty() || s.pps.empty()) {
    state.SkipWithError("no H.264 stream from the virtual camera's encoder");
    return;
  }
  const bool journal = state.range(0) == 1;
  const bool syncAtEnd = state.range(0) == 2;
  ovix::SetMp4JournalEnabled(journal);
  const std::u16string path16(kPath.begin(), kPath.end());
  const Bytes aac(370, 0x21);
  const Bytes kAsc = {0x11, 0x90};  // 128 kbit/s at 48 kHz: ~370 bytes a frame
  Figures& f = gFigures["direct/" + std::to_string(state.range(0))];
  for (auto _ : state) {
    const double cpu0 = ThreadCpuMs(), bytes0 = WrittenBytes();
    ovix::OvixMp4Writer w;
    if (!w.Open(path16, kDirectW, kDirectH, kDirectFps, s.sps, s.pps)) state.SkipWithError("open failed");
    w.EnableAudioTrack(48000, 2, 128000, kAsc);
    int64_t a = 0;
    for (size_t i = 0; i < s.units.size(); ++i) {
      const int64_t t = static_cast<int64_t>(i) * 10'000'000 / kDirectFps;
      w.WriteVideoSample(s.units[i].data(), s.units[i].size(), t, i % kDirectFps == 0);
      for (; a * 10'240'000'000 / 48000 <= t; ++a)
        w.WriteAudioSample(aac.data(), aac.size(), a * 10'240'000'000 / 48000, 10'240'000'000 / 48000);
    }
    if (!w.Finalize()) state.SkipWithError("finalize failed");
    if (syncAtEnd) {
      FILE* done = std::fopen(kPath.c_str(), "rb+");
      if (!done || fdatasync(fileno(done)) != 0) state.SkipWithError("sync failed");
      if (done) std::fclose(done);
    }
    f.cpuMs.push_back(ThreadCpuMs() - cpu0);
    f.bytes.push_back(WrittenBytes() - bytes0);
  }
  ovix::SetMp4JournalEnabled(true);
  std::remove(kPath.c_str());
}
BENCHMARK(BM_DirectWriter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the journal's durability order costs by itself: the same bytes with
// fwrite through a 1 MiB buffer, with (arg 1) and without (arg 0) the
// fflush and fdatasync the writer does at every key picture.
void BM_FwriteSynced(benchmark::State& state) {
  const DirectStream& s = Stream();
  const bool sync = state.range(0) != 0;
  std::vector<char> buffer(size_t{1} << 20);
  Figures& f = gFigures["fwrite/" + std::to_string(state.range(0))];
  for (auto _ : state) {
    const double cpu0 = ThreadCpuMs(), bytes0 = WrittenBytes();
    FILE* file = std::fopen(kPath.c_str(), "wb");
    if (!file) state.SkipWithError("fopen failed");
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    for (size_t i = 0; file && i < s.units.size(); ++i) {
      if (sync && i % kDirectFps == 0) {
        std::fflush(file);
        fdatasync(fileno(file));
      }
      std::fwrite(s.units[i].data(), 1, s.units[i].size(), file);
    }
    if (file) std::fclose(file);
    f.cpuMs.push_back(ThreadCpuMs() - cpu0);
    f.bytes.push_back(WrittenBytes() - bytes0);
  }
  std::remove(kPath.c_str());
}
BENCHMARK(BM_FwriteSynced)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The encoder path ---------------------------------------------------

constexpr int kEncW = 1280, kEncH = 720, kEncFps = 30, kEncPictures = 120, kRate = 48000;

void BM_EncoderLayout(benchmark::State& state) {
  using namespace ovix;
  using namespace ovix::platform;
  const auto layout = static_cast<LibavMp4Layout>(state.range(0));
  SetLibavMp4Layout(layout);
  Bytes nv12(static_cast<size_t>(kEncW) * kEncH * 3 / 2, 128);
  std::vector<int16_t> pcm(kRate / kEncFps * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.03));
  Figures& f = gFigures["layout/" + std::to_string(state.range(0))];
  for (auto _ : state) {
    const double cpu0 = ProcessCpuMs();
    std::unique_ptr<SinkWriter> w;
    uint32_t video = 0, audio = 0;
    bool ok = Succeeded(CreateLibavSinkWriter(kPath, nullptr, w)) &&
              Succeeded(w->AddStream(VideoStreamType(subtype::kH264, kEncW, kEncH, kEncFps, 4'000'000), video)) &&
              Succeeded(w->SetInputMediaType(video, VideoStreamType(subtype::kNV12, kEncW, kEncH, kEncFps))) &&
              Succeeded(w->AddStream(AacStreamType(kRate, 2, 16'000), audio)) &&
              Succeeded(w->SetInputMediaType(audio, PcmStreamType(kRate, 2))) && Succeeded(w->BeginWriting());
    for (int i = 0; ok && i < kEncPictures; ++i) {
      for (int y = 0; y < kEncH; ++y)
        for (int x = 0; x < kEncW; ++x) nv12[static_cast<size_t>(y) * kEncW + x] = static_cast<uint8_t>(x / 3 + y + 5 * i);
      const int64_t t = int64_t{i} * 10'000'000 / kEncFps;
      auto picture = CreateSampleWithBuffer(static_cast<uint32_t>(nv12.size()), nv12.data(), static_cast<uint32_t>(nv12.size()));
      picture->SetSampleTime(t);
      picture->SetSampleDuration(10'000'000 / kEncFps);
      picture->SetEncodeAsKeyFrame(i % kEncFps == 0);
      auto block = CreateSampleWithBuffer(static_cast<uint32_t>(pcm.size() * 2), pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
      block->SetSampleTime(t);
      block->SetSampleDuration(10'000'000 / kEncFps);
      ok = Succeeded(w->WriteSample(video, picture)) && Succeeded(w->WriteSample(audio, block));
    }
    ok = ok && Succeeded(w->Finalize());
    w.reset();
    if (!ok) state.SkipWithError("the sink writer failed");
    f.cpuMs.push_back(ProcessCpuMs() - cpu0);
    f.bytes.push_back(static_cast<double>(std::filesystem::file_size(kPath)));
  }
  SetLibavMp4Layout(LibavMp4Layout::FragmentedSynced);
  std::remove(kPath.c_str());
}
BENCHMARK(BM_EncoderLayout)
    ->Arg(static_cast<int>(ovix::platform::LibavMp4Layout::Regular))
    ->Arg(static_cast<int>(ovix::platform::LibavMp4Layout::Fragmented))
    ->Arg(static_cast<int>(ovix::platform::LibavMp4Layout::FragmentedSynced))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ovix::bench::RunTimes reporter;
  ovix::bench::RunInterleaved(argc, argv, reporter);
  const auto median = [&](const std::string& name) {
    return reporter.Of(name + "/iterations:" + (name.rfind("BM_Encoder", 0) == 0 ? "1" : "3") + "/real_time_median");
  };
  const auto ratio = [](double ours, double anchor) { return anchor > 0 ? ours / anchor : 0.0; };
  const Figures& off = gFigures["direct/0"];
  const Figures& on = gFigures["direct/1"];
  if (!off.cpuMs.empty() && !on.cpuMs.empty()) {
    std::printf("ratio: direct path, journal on / off at 1080p60 (%d pictures, %.1f MB): writer CPU = %.3f "
                "(%.1f / %.1f ms), bytes written = %.4f (%.0f / %.0f) (goal < 1.02 for both); wall = %.3f\n",
                kDirectPictures, Median(off.bytes) / 1e6, ratio(Median(on.cpuMs), Median(off.cpuMs)),
                Median(on.cpuMs), Median(off.cpuMs), ratio(Median(on.bytes), Median(off.bytes)), Median(on.bytes),
                Median(off.bytes), ratio(median("BM_DirectWriter/1"), median("BM_DirectWriter/0")));
  }
  const Figures& durable = gFigures["direct/2"];
  if (!durable.cpuMs.empty() && !on.cpuMs.empty()) {
    std::printf("ratio: direct path, journal on / off with one fdatasync at the end (the same disk work): writer "
                "CPU = %.3f (%.1f / %.1f ms), bytes written = %.4f; wall = %.3f\n",
                ratio(Median(on.cpuMs), Median(durable.cpuMs)), Median(on.cpuMs), Median(durable.cpuMs),
                ratio(Median(on.bytes), Median(durable.bytes)),
                ratio(median("BM_DirectWriter/1"), median("BM_DirectWriter/2")));
  }
  const Figures& plain = gFigures["fwrite/0"];
  const Figures& synced = gFigures["fwrite/1"];
  if (!plain.cpuMs.empty() && !synced.cpuMs.empty()) {
    std::printf("ratio: the same bytes by fwrite, synced at every key picture / not: CPU = %.3f (%.1f / %.1f ms), "
                "wall = %.3f (the part of the journal's cost that is its sync of the MP4 data)\n",
                ratio(Median(synced.cpuMs), Median(plain.cpuMs)), Median(synced.cpuMs), Median(plain.cpuMs),
                ratio(median("BM_FwriteSynced/1"), median("BM_FwriteSynced/0")));
  }
  const Figures& regular = gFigures["layout/0"];
  for (const auto& [arg, what] : {std::pair{1, "fragmented"}, std::pair{2, "fragmented + fdatasync per fragment"}}) {
    const Figures& frag = gFigures["layout/" + std::to_string(arg)];
    if (regular.cpuMs.empty() || frag.cpuMs.empty()) continue;
    std::printf("ratio: encoder path, %s / regular at 720p30 (%d pictures): process CPU = %.3f (%.0f / %.0f ms), "
                "file bytes = %.4f (%.0f / %.0f), wall = %.3f\n",
                what, kEncPictures, ratio(Median(frag.cpuMs), Median(regular.cpuMs)), Median(frag.cpuMs),
                Median(regular.cpuMs), ratio(Median(frag.bytes), Median(regular.bytes)), Median(frag.bytes),
                Median(regular.bytes),
                ratio(median("BM_EncoderLayout/" + std::to_string(arg)), median("BM_EncoderLayout/0")));
  }
  benchmark::Shutdown();
  return 0;
}
