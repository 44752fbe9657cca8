// The sink writer's file output: what the muxer writes between two pushes
// shows to a reader only once pushed, its first box reading as padding
// ("free") until then, so a process killed mid-fragment leaves no half box.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavformat/avio.h>
}

#include "record/mp4_box_reader.h"
#include "platform/media/linux/avio_file_output.h"
#include "support/temp_dir.h"

namespace ovix::platform {
namespace {

// A box of type with size bytes in all, through the muxer's own calls.
void WriteBox(AVIOContext* pb, const char* type, uint32_t size) {
  avio_wb32(pb, size);
  avio_write(pb, reinterpret_cast<const unsigned char*>(type), 4);
  for (uint32_t i = 8; i < size; ++i) avio_w8(pb, static_cast<int>(i & 0xFF));
}

std::string TypeAt(const std::string& path, size_t offset) {
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  if (bytes.size() < offset + 8) return "(short)";
  return std::string(bytes.begin() + static_cast<long>(offset) + 4, bytes.begin() + static_cast<long>(offset) + 8);
}

TEST(AvioFileOutput, WhatIsWrittenBetweenPushesShowsOnlyOncePushed) {
  test::TempDir dir("ovix_avio");
  // Boxes larger than the output's buffer, so part of each reaches the file
  // before it is pushed.
  constexpr uint32_t kMoof = 100'000, kMdat = 150'000;
  for (const bool wholePushes : {true, false}) {
    SCOPED_TRACE(wholePushes ? "whole pushes" : "plain");
    const std::string path = dir.File(wholePushes ? "whole.mp4" : "plain.mp4");
    AvioFileOutput out;
    ASSERT_EQ(out.Open(path, wholePushes), S_OK);
    WriteBox(out.Context(), "moof", kMoof);
    EXPECT_EQ(TypeAt(path, 0), wholePushes ? "free" : "moof");
    ASSERT_EQ(out.Push(false), S_OK);
    EXPECT_EQ(TypeAt(path, 0), "moof");
    WriteBox(out.Context(), "mdat", kMdat);
    EXPECT_EQ(TypeAt(path, 0), "moof");
    EXPECT_EQ(TypeAt(path, kMoof), wholePushes ? "free" : "mdat");
    ASSERT_EQ(out.Push(true), S_OK);
    EXPECT_EQ(TypeAt(path, kMoof), "mdat");
    ASSERT_EQ(out.Close(true), S_OK);
    const test::Mp4Reader mp4(test::ReadFileBytes(path));
    std::vector<std::string> types;
    for (const test::Box& b : mp4.TopLevel()) types.push_back(b.type);
    EXPECT_EQ(types, (std::vector<std::string>{"moof", "mdat"}));
  }
}

TEST(AvioFileOutput, AFolderThatDoesNotExistFailsTheOpen) {
  AvioFileOutput out;
  EXPECT_EQ(out.Open("/nonexistent/folder/x.mp4", true), HrFromErrno(ENOENT));
  EXPECT_EQ(out.Context(), nullptr);
  EXPECT_EQ(out.Push(false), MF_E_INVALIDREQUEST);
}

}  // namespace
}  // namespace ovix::platform
