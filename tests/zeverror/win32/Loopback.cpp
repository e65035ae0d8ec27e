// Loopback.cpp - the tests' loopback peers on Winsock. The sender's pieces
// are recorded by pointing the program's import of Winsock's send at a
// function that notes the size and passes the call on.
#include <winsock2.h>
#include <windows.h>

#include "Loopback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace {

// A send may run on a different thread from the test that reads or clears the list, so each access
// to g_pieces takes this lock.
std::mutex g_piecesMutex;
std::vector<size_t> g_pieces;

typedef int(WSAAPI *SendFunction)(SOCKET, const char *, int, int);
// The address that stood in the import slot before Setup replaced it. It stays null when no slot
// was found, and RecordedSendPieces turns that into a test failure.
SendFunction g_systemSend;

// The size noted is the length asked for, not the count the system's send returns, so a partial
// send is still listed at its full length. The lock is dropped before the call goes on; a send
// that blocks would otherwise hold up whoever reads the list.
int WSAAPI RecordingSend(SOCKET socket, const char *data, int length, int flags) {
  {
    std::lock_guard<std::mutex> guard(g_piecesMutex);
    g_pieces.push_back(static_cast<size_t>(length));
  }
  return g_systemSend(socket, data, length, flags);
}

// The import address table entry of ws2_32's "send" (ordinal 19) in this
// program's own image.
void **SendImportSlot() {
  // A null name gives the load address of the executable itself. Only its own import table is
  // searched, so sends made from inside other DLLs are not recorded.
  auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleA(nullptr));
  auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
  auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return nullptr;
  for (auto *module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); module->Name;
       ++module) {
    if (_stricmp(reinterpret_cast<const char *>(base + module->Name), "ws2_32.dll") != 0) continue;
    // The two arrays run in parallel. OriginalFirstThunk still holds names or ordinals, while the
    // loader has filled FirstThunk with resolved addresses, so the entry is recognised in one and
    // patched in the other.
    auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + module->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + module->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal carries no name, so the flag must be tested before the value is used
      // as an offset to one.
      bool bySend = IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)
                        ? IMAGE_ORDINAL(names->u1.Ordinal) == 19
                        : strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name,
                                 "send") == 0;
      if (bySend) return reinterpret_cast<void **>(&slots->u1.Function);
    }
  }
  return nullptr;
}

// Its one static object runs this before main, so the slot is already patched when the first test
// sends.
struct Setup {
  Setup() {
    WSADATA data;
    WSAStartup(0x0202, &data);
    void **slot = SendImportSlot();
    if (!slot) return;
    DWORD was = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    // The old address must be saved before the slot is overwritten; read afterwards, it would make
    // RecordingSend call itself without end.
    g_systemSend = reinterpret_cast<SendFunction>(*slot);
    *slot = reinterpret_cast<void *>(&RecordingSend);
    VirtualProtect(slot, sizeof *slot, was, &was);
  }
} g_setup;

}  // namespace

std::vector<size_t> RecordedSendPieces() {
  EXPECT_NE(g_systemSend, nullptr) << "the program imports no send from ws2_32";
  std::lock_guard<std::mutex> guard(g_piecesMutex);
  return g_pieces;
}

void ClearRecordedSendPieces() {
  std::lock_guard<std::mutex> guard(g_piecesMutex);
  g_pieces.clear();
}

TestSocket OpenLoopbackListener(uint16_t *port, int receiveBuffer) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  // Set before listen, because accepted connections take their buffer size from the listener. Zero
  // keeps the system's default.
  if (receiveBuffer)
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBuffer), sizeof receiveBuffer);
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
  // then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 4), 0);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  *port = ntohs(address.sin_port);
  return static_cast<TestSocket>(listener);
}

TestSocket AcceptWithin(TestSocket listener, int waitMs) {
  fd_set waiting;
  FD_ZERO(&waiting);
  FD_SET(static_cast<SOCKET>(listener), &waiting);
  // Whole seconds and the rest in microseconds: 2500 ms becomes {2, 500000}.
  timeval wait = {waitMs / 1000, waitMs % 1000 * 1000};
  if (select(0, &waiting, nullptr, nullptr, &wait) != 1) return kNoTestSocket;
  SOCKET connection = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return connection == INVALID_SOCKET ? kNoTestSocket : static_cast<TestSocket>(connection);
}

long ReceiveSome(TestSocket socket, char *buffer, size_t size, bool *reset) {
  // 0 means the peer closed in order and -1 an error; reset tells a connection reset apart from
  // other errors.
  int got = recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size), 0);
  *reset = got == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET;
  return got;
}

void CloseTestSocket(TestSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

void CloseTestSocketWithReset(TestSocket socket) {
  // Lingering switched on with a time of zero makes closesocket drop the connection with a reset
  // instead of an orderly close.
  linger abort = {1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort),
             sizeof abort);
  closesocket(static_cast<SOCKET>(socket));
}

int OpenHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<int>(count);
}

// Null means that resets can be seen here. Wine is recognised by an export that its ntdll has and
// Windows' own lacks.
const char *ResetsUnseenReason() {
  if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) return nullptr;
  return "Wine's recv reports a reset after data as an orderly end";
}

const char *UnacknowledgedBytesUnseenReason() {
  return "Winsock before Windows 10 1703 tells nothing of the peer's acknowledgements";
}
