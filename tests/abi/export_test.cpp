// The shared library exports the OVIX_* functions and nothing else: every
// defined dynamic symbol is one of the 93 names of the interface, and every
// function built so far is among them.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the whole file as bytes; a path that can't be opened yields an empty vector, which
// DefinedDynamicSymbols turns into an empty set that the test then rejects.
std::vector<char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of the symbols the ELF file defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::vector<char>& image) {
  std::set<std::string> names;
  // An image shorter than an ELF header, or one without the ELF magic and the 64-bit class, yields
  // no names instead of being parsed.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  // Section headers start at e_shoff and lie e_shentsize apart; each is copied out with memcpy
  // because the byte buffer gives no alignment for reading an Elf64_Shdr in place.
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    std::memcpy(&sections[i], image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM) continue;
    // sh_link of a dynamic symbol table is the index of the string table holding its names; at()
    // throws if that index lies outside the header table.
    const Elf64_Shdr& strtab = sections.at(sh.sh_link);
    const char* strings = image.data() + strtab.sh_offset;
    // Steps one Elf64_Sym at a time and stops before any partial entry at the end of the section.
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Entries with section index SHN_UNDEF are symbols the library imports rather than defines,
      // and st_name 0 marks an unnamed entry such as the null symbol at index 0.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      // Local symbols are not visible to other objects, so only global, weak and GNU-unique
      // bindings count as exports.
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      // st_name is a byte offset into the string table, where the name is a NUL-terminated string.
      names.insert(strings + sym.st_name);
    }
  }
  return names;
}

// Reads one interface name per line from the list at OVIX_EXPORTS_LIST_PATH, skipping blank lines;
// the set drops repeats, so the size check counts distinct names.
std::set<std::string> InterfaceNames() {
  std::ifstream in(OVIX_EXPORTS_LIST_PATH);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

// The functions built so far; each later capability adds its own.
const char* const kImplemented[] = {
    "OVIX_CreateFileSource", "OVIX_FileSourceGetVideoOutput", "OVIX_FileSourceGetAudioOutput",
    "OVIX_FileSourceGetInfo", "OVIX_FileSourceSetEventCallback", "OVIX_FileSourcePause", "OVIX_FileSourceSeek",
    "OVIX_FileSourceGetPosition",
    "OVIX_Init", "OVIX_Shutdown", "OVIX_GetVersion", "OVIX_GetVersionEx", "OVIX_GetApiVersion",
    "OVIX_EnableLog", "OVIX_SetDefaultPipelineMode", "OVIX_GetDefaultPipelineMode",
    "OVIX_RefreshDeviceList", "OVIX_GetVideoDeviceCount", "OVIX_GetVideoDeviceInfo",
    "OVIX_GetAudioInputDeviceCount", "OVIX_GetAudioInputDeviceInfo", "OVIX_GetAudioRenderDeviceCount",
    "OVIX_GetAudioRenderDeviceInfo", "OVIX_Connect", "OVIX_Disconnect", "OVIX_DestroyPort", "OVIX_Start",
    "OVIX_Stop", "OVIX_SetVideoFrameCallback", "OVIX_SetAudioFrameCallback", "OVIX_CreateAudioMux",
    "OVIX_CreateAudioInput", "OVIX_SetAudioInputDevice", "OVIX_SetAudioInputPCM", "OVIX_CreateAudioRender",
    "OVIX_SetAudioRenderDefaultDevice", "OVIX_SetAudioRenderDevice", "OVIX_SetAudioRenderVolume",
    "OVIX_SetAudioRenderMute", "OVIX_CreateRecorder", "OVIX_SetRecorderConfig", "OVIX_GetRecorderStats",
    "OVIX_SetRecorderVideoCallback", "OVIX_SetRecorderAudioCallback",
    "OVIX_CreateVideoFrameSource", "OVIX_PushVideoFrame", "OVIX_CreateVideoMux",
    "OVIX_CreateVideoCrop", "OVIX_SetVideoCropRect", "OVIX_EnableVideoCrop", "OVIX_CreateVideoColorEngine",
    "OVIX_SetVideoColorEngineConfig", "OVIX_GetVideoColorEngineConfig", "OVIX_LoadVideoColorEngineCubeFile",
    "OVIX_ClearVideoColorEngineLut",
    "OVIX_CreateVideoOsd", "OVIX_SetVideoOsdText", "OVIX_SetVideoOsdImage", "OVIX_AddVideoOsdText",
    "OVIX_AddVideoOsdImage", "OVIX_AddVideoOsdRect", "OVIX_UpdateVideoOsdText", "OVIX_RemoveVideoOsdItem",
    "OVIX_ClearVideoOsd", "OVIX_ConnectVideoOsdOutput",
    "OVIX_CreateVideoRender", "OVIX_SetVideoRenderConfig", "OVIX_SetVideoRenderInterpolationMode",
    "OVIX_SetVideoRenderPipelineMode", "OVIX_GetVideoRenderPipelineMode", "OVIX_SetVideoRenderLutConfig",
    "OVIX_LoadVideoRenderCubeFile", "OVIX_ClearVideoRenderLut", "OVIX_StartVideoRenderGpuRecord",
    "OVIX_StopVideoRenderGpuRecord", "OVIX_IsVideoRenderGpuRecording", "OVIX_SaveVideoRenderSnapshot",
    "OVIX_AddVideoRenderGpuOsdText", "OVIX_AddVideoRenderGpuOsdImage", "OVIX_AddVideoRenderGpuOsdRect",
    "OVIX_UpdateVideoRenderGpuOsdText", "OVIX_RemoveVideoRenderGpuOsdItem", "OVIX_ClearVideoRenderGpuOsd",
};

// Checks both directions: no export lies outside the interface list, and each implemented name is
// both listed and exported; interface names missing from kImplemented may be exported or not.
TEST(Exports, OnlyInterfaceFunctionsAreExported) {
  const std::set<std::string> interfaceNames = InterfaceNames();
  // 93 is also the number of signatures pinned in record_layout_test.cpp.
  ASSERT_EQ(interfaceNames.size(), 93u);
  const std::set<std::string> exported = DefinedDynamicSymbols(ReadFile(OVIX_SHARED_LIBRARY_PATH));
  ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << OVIX_SHARED_LIBRARY_PATH;
  for (const std::string& name : exported) EXPECT_TRUE(interfaceNames.count(name)) << "stray export: " << name;
  for (const char* name : kImplemented) {
    EXPECT_TRUE(interfaceNames.count(name)) << name << " is not an interface function";
    EXPECT_TRUE(exported.count(name)) << name << " is built but not exported";
  }
}

}  // namespace
