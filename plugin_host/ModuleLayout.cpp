// The module records are an ABI shared with plug-ins built by other
// compilers: on 32-bit targets every member must sit where the classic
// records have it. Compiled on every target; the 32-bit checks bite in the
// i686 cross-compile that the test command runs.
#include <cstddef>
#include <type_traits>

#include "WinampModules.h"

namespace {
// k32Bit gates every offset and size check below: on a 64-bit target `!k32Bit ||` makes each of
// them true, so only the version checks and the closing checks at the end apply there.
constexpr bool k32Bit = sizeof(void*) == 4;
// P is one pointer's size, 4 on i686 and 8 on a 64-bit target, used at the end to check that the
// last member of each record ends exactly at its size.
constexpr std::size_t P = sizeof(void*);

// Every member is an int or a pointer: on 32-bit targets member i sits at 4 * i.
static_assert(!k32Bit || sizeof(In_Module) == 152);
// Out_Module has 20 members, so 20 * 4 gives 80, and its last, GetWrittenTime, is asserted at 76
// below.
static_assert(!k32Bit || sizeof(Out_Module) == 80);

// The first member sits at 0 on every target, so this check carries no 32-bit gate.
static_assert(offsetof(In_Module, version) == 0);
// From here each member sits 4 bytes after the one before: a member inserted, removed or widened
// beyond 4 bytes moves every later offset and fails these checks.
static_assert(!k32Bit || offsetof(In_Module, description) == 4);
static_assert(!k32Bit || offsetof(In_Module, hMainWindow) == 8);
static_assert(!k32Bit || offsetof(In_Module, hDllInstance) == 12);
static_assert(!k32Bit || offsetof(In_Module, FileExtensions) == 16);
static_assert(!k32Bit || offsetof(In_Module, is_seekable) == 20);
static_assert(!k32Bit || offsetof(In_Module, UsesOutputPlug) == 24);
static_assert(!k32Bit || offsetof(In_Module, Config) == 28);
static_assert(!k32Bit || offsetof(In_Module, About) == 32);
static_assert(!k32Bit || offsetof(In_Module, Init) == 36);
static_assert(!k32Bit || offsetof(In_Module, Quit) == 40);
static_assert(!k32Bit || offsetof(In_Module, GetFileInfo) == 44);
static_assert(!k32Bit || offsetof(In_Module, InfoBox) == 48);
static_assert(!k32Bit || offsetof(In_Module, IsOurFile) == 52);
static_assert(!k32Bit || offsetof(In_Module, Play) == 56);
static_assert(!k32Bit || offsetof(In_Module, Pause) == 60);
static_assert(!k32Bit || offsetof(In_Module, UnPause) == 64);
static_assert(!k32Bit || offsetof(In_Module, IsPaused) == 68);
static_assert(!k32Bit || offsetof(In_Module, Stop) == 72);
static_assert(!k32Bit || offsetof(In_Module, GetLength) == 76);
static_assert(!k32Bit || offsetof(In_Module, GetOutputTime) == 80);
static_assert(!k32Bit || offsetof(In_Module, SetOutputTime) == 84);
static_assert(!k32Bit || offsetof(In_Module, SetVolume) == 88);
static_assert(!k32Bit || offsetof(In_Module, SetPan) == 92);
// SAVSAInit is member 24 counting version as 0, so 4 * 24 gives 96.
static_assert(!k32Bit || offsetof(In_Module, SAVSAInit) == 96);
static_assert(!k32Bit || offsetof(In_Module, SAVSADeInit) == 100);
static_assert(!k32Bit || offsetof(In_Module, SAAddPCMData) == 104);
static_assert(!k32Bit || offsetof(In_Module, SAGetMode) == 108);
static_assert(!k32Bit || offsetof(In_Module, SAAdd) == 112);
static_assert(!k32Bit || offsetof(In_Module, VSAAddPCMData) == 116);
static_assert(!k32Bit || offsetof(In_Module, VSAGetMode) == 120);
static_assert(!k32Bit || offsetof(In_Module, VSAAdd) == 124);
static_assert(!k32Bit || offsetof(In_Module, VSASetInfo) == 128);
static_assert(!k32Bit || offsetof(In_Module, dsp_isactive) == 132);
static_assert(!k32Bit || offsetof(In_Module, dsp_dosamples) == 136);
static_assert(!k32Bit || offsetof(In_Module, EQSet) == 140);
static_assert(!k32Bit || offsetof(In_Module, SetInfo) == 144);
// outMod is member 37, the last of 38: 148 + 4 gives the 152 asserted above, so there is no room
// for trailing padding or an extra member.
static_assert(!k32Bit || offsetof(In_Module, outMod) == 148);

// Out_Module follows the same rule: member i at 4 * i, from version at 0 to GetWrittenTime, member
// 19, at 76.
static_assert(offsetof(Out_Module, version) == 0);
static_assert(!k32Bit || offsetof(Out_Module, description) == 4);
static_assert(!k32Bit || offsetof(Out_Module, id) == 8);
static_assert(!k32Bit || offsetof(Out_Module, hMainWindow) == 12);
static_assert(!k32Bit || offsetof(Out_Module, hDllInstance) == 16);
static_assert(!k32Bit || offsetof(Out_Module, Config) == 20);
static_assert(!k32Bit || offsetof(Out_Module, About) == 24);
static_assert(!k32Bit || offsetof(Out_Module, Init) == 28);
static_assert(!k32Bit || offsetof(Out_Module, Quit) == 32);
static_assert(!k32Bit || offsetof(Out_Module, Open) == 36);
static_assert(!k32Bit || offsetof(Out_Module, Close) == 40);
static_assert(!k32Bit || offsetof(Out_Module, Write) == 44);
static_assert(!k32Bit || offsetof(Out_Module, CanWrite) == 48);
static_assert(!k32Bit || offsetof(Out_Module, IsPlaying) == 52);
static_assert(!k32Bit || offsetof(Out_Module, Pause) == 56);
static_assert(!k32Bit || offsetof(Out_Module, SetVolume) == 60);
static_assert(!k32Bit || offsetof(Out_Module, SetPan) == 64);
static_assert(!k32Bit || offsetof(Out_Module, Flush) == 68);
static_assert(!k32Bit || offsetof(Out_Module, GetOutputTime) == 72);
static_assert(!k32Bit || offsetof(Out_Module, GetWrittenTime) == 76);

// The calling convention is part of a function pointer's type. A member declared
// __stdcall (or built with a default of stdcall) would sit at the right offset
// and still corrupt the stack: assert __cdecl for every callback on i686.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define LAYOUT_CDECL __cdecl
#else
#define LAYOUT_CDECL
#endif
// Any type the specialization below does not match yields false, including an i686 function
// pointer declared with another calling convention.
template <typename T>
struct IsCdeclPointer : std::false_type {};
// Matches only function pointers whose type carries LAYOUT_CDECL; where that macro is empty every
// plain function pointer matches, but a member that is not a function pointer still fails.
template <typename R, typename... Args>
struct IsCdeclPointer<R(LAYOUT_CDECL*)(Args...)> : std::true_type {};
// decltype of the member checks the field's declared type itself, and the message names record and
// member, for example "In_Module::Play is not __cdecl".
#define ASSERT_CDECL(Record, Member) \
    static_assert(IsCdeclPointer<decltype(Record::Member)>::value, #Record "::" #Member " is not __cdecl")

// Only the callbacks are checked here, Config through SetInfo; version through UsesOutputPlug and
// outMod are left out.
ASSERT_CDECL(In_Module, Config);
ASSERT_CDECL(In_Module, About);
ASSERT_CDECL(In_Module, Init);
ASSERT_CDECL(In_Module, Quit);
ASSERT_CDECL(In_Module, GetFileInfo);
ASSERT_CDECL(In_Module, InfoBox);
ASSERT_CDECL(In_Module, IsOurFile);
ASSERT_CDECL(In_Module, Play);
ASSERT_CDECL(In_Module, Pause);
ASSERT_CDECL(In_Module, UnPause);
ASSERT_CDECL(In_Module, IsPaused);
ASSERT_CDECL(In_Module, Stop);
ASSERT_CDECL(In_Module, GetLength);
ASSERT_CDECL(In_Module, GetOutputTime);
ASSERT_CDECL(In_Module, SetOutputTime);
ASSERT_CDECL(In_Module, SetVolume);
ASSERT_CDECL(In_Module, SetPan);
ASSERT_CDECL(In_Module, SAVSAInit);
ASSERT_CDECL(In_Module, SAVSADeInit);
ASSERT_CDECL(In_Module, SAAddPCMData);
ASSERT_CDECL(In_Module, SAGetMode);
ASSERT_CDECL(In_Module, SAAdd);
ASSERT_CDECL(In_Module, VSAAddPCMData);
ASSERT_CDECL(In_Module, VSAGetMode);
ASSERT_CDECL(In_Module, VSAAdd);
ASSERT_CDECL(In_Module, VSASetInfo);
ASSERT_CDECL(In_Module, dsp_isactive);
ASSERT_CDECL(In_Module, dsp_dosamples);
ASSERT_CDECL(In_Module, EQSet);
ASSERT_CDECL(In_Module, SetInfo);

// Out_Module's callbacks, Config through GetWrittenTime; version, description, id, hMainWindow and
// hDllInstance are left out.
ASSERT_CDECL(Out_Module, Config);
ASSERT_CDECL(Out_Module, About);
ASSERT_CDECL(Out_Module, Init);
ASSERT_CDECL(Out_Module, Quit);
ASSERT_CDECL(Out_Module, Open);
ASSERT_CDECL(Out_Module, Close);
ASSERT_CDECL(Out_Module, Write);
ASSERT_CDECL(Out_Module, CanWrite);
ASSERT_CDECL(Out_Module, IsPlaying);
ASSERT_CDECL(Out_Module, Pause);
ASSERT_CDECL(Out_Module, SetVolume);
ASSERT_CDECL(Out_Module, SetPan);
ASSERT_CDECL(Out_Module, Flush);
ASSERT_CDECL(Out_Module, GetOutputTime);
ASSERT_CDECL(Out_Module, GetWrittenTime);

// The exports that hand the records over.
static_assert(IsCdeclPointer<GetInModuleProc>::value, "winampGetInModule2 is not __cdecl");
// These check the typedefs themselves, so a symbol looked up and cast to either type is called as
// __cdecl.
static_assert(IsCdeclPointer<GetOutModuleProc>::value, "winampGetOutModule is not __cdecl");

// On 64-bit targets the records keep the same order: the last member closes them.
static_assert(offsetof(In_Module, outMod) + P == sizeof(In_Module));
// On a 64-bit target this is 8 bytes past GetWrittenTime's offset: a member appended after it, or
// any trailing padding, makes the size larger and fails.
static_assert(offsetof(Out_Module, GetWrittenTime) + P == sizeof(Out_Module));
}  // namespace
