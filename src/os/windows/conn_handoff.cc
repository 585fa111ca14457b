// The server's hand-off of an accepted connection to a child process: the
// same program started again with --server-internal=<pipe>, which receives
// the socket's protocol record through the named pipe, rebuilds the socket
// and answers "connected". The listener goes on accepting meanwhile only
// once the child holds the socket.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/log.h"
#include "kiv_sockets.h"
#include "os/process.h"

namespace {

static_assert(sizeof(WSAPROTOCOL_INFOA) == 372, "the record the pipe carries");

// How long a child may take to take over its connection.
constexpr DWORD kHandoffMs = 30000;

// A child that took its connection. The list owns the process handle until kiv_reap_child closes
// it; while it is open, Windows does not give the pid to another process.
struct child {
  HANDLE process;
  DWORD pid;
};
std::vector<child> children;  // the listener's thread only

HANDLE job = INVALID_HANDLE_VALUE;
// The job is created once, at the first hand-off. If that fails, job keeps INVALID_HANDLE_VALUE
// and children are started without one.
bool job_tried;

HANDLE windows_create_job(void) {
  HANDLE j = CreateJobObjectA(nullptr, nullptr);
  if (!j) return INVALID_HANDLE_VALUE;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
    log_err("SetInformationJobObject failed: error %lu\n", GetLastError());
    CloseHandle(j);
    return INVALID_HANDLE_VALUE;
  }
  return j;
}

// Waits for an overlapped pipe operation, or for the child to end.
bool wait_pipe_op(HANDLE pipe, OVERLAPPED* o, HANDLE process) {
  HANDLE both[2] = {o->hEvent, process};
  const DWORD w = WaitForMultipleObjects(2, both, FALSE, kHandoffMs);
  // When both handles are signalled the lower index is reported, so an operation that completed
  // still counts although the child has ended since.
  if (w != WAIT_OBJECT_0) {
    CancelIoEx(pipe, o);
    DWORD n;
    // Waits for the cancelled operation to finish, because the system may use the OVERLAPPED and
    // the buffer, which live in the caller's frame, until then.
    GetOverlappedResult(pipe, o, &n, TRUE);
    // Set last, since the calls above change the last error and the callers log it.
    SetLastError(w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
    return false;
  }
  DWORD n;
  return GetOverlappedResult(pipe, o, &n, FALSE);
}

}  // namespace

// Collects at most one ended child per call without waiting: its pid, 0 when all still run, or -1
// when there are none. The status is laid out as wait() does it, with the exit code in the second
// byte: exit code 3 gives 0x300.
int kiv_reap_child(int* status) {
  if (children.empty()) return -1;
  for (size_t i = 0; i < children.size(); i++) {
    if (WaitForSingleObject(children[i].process, 0) != WAIT_OBJECT_0) continue;
    DWORD code = 1;
    GetExitCodeProcess(children[i].process, &code);
    CloseHandle(children[i].process);
    const int pid = static_cast<int>(children[i].pid);
    children.erase(children.begin() + static_cast<long>(i));
    *status = static_cast<int>((code & 0xff) << 8);
    return pid;
  }
  return 0;
}

// Returns the child's pid, or -1. Blocks the calling thread until the child has answered, ended or
// run out of time, and leaves sk open in this process in either case.
int kiv_conn_handoff(int sk) {
  if (!job_tried) {
    job = windows_create_job();
    job_tried = true;
  }
  char pipe_name[64];
  snprintf(pipe_name, sizeof(pipe_name), "\\\\.\\pipe\\kivinternal-%lu", GetCurrentProcessId());
  const std::string cmd = std::string(GetCommandLineA()) + " --server-internal=" + pipe_name;

  // The pipe exists before the child starts, so the child cannot look for
  // it too early.
  HANDLE pipe = CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                 1000, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    log_err("ConnectNamedPipe failed (%lu).\n", GetLastError());
    return -1;
  }
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!o.hEvent) {
    log_err("ConnectNamedPipe failed (%lu).\n", GetLastError());
    CloseHandle(pipe);
    return -1;
  }

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_CONSOLE;
  // The child starts suspended so that it is in the job before it runs any code; ResumeThread lets
  // it go. Breaking away keeps it out of a job that this process may itself belong to.
  if (job != INVALID_HANDLE_VALUE) flags |= CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB;
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  int ret = -1;
  WSAPROTOCOL_INFOA info{};
  char buf[32];
  DWORD n = 0;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                      &pi)) {
    log_err("CreateProcess failed (%lu).\n", GetLastError());
    goto out;
  }
  dprint(FD_PROCESS, "process %d created child process %u\n",
         static_cast<int>(GetCurrentProcessId()), static_cast<unsigned>(pi.dwProcessId));
  if (job != INVALID_HANDLE_VALUE) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      log_err("AssignProcessToJobObject failed (%lu).\n", GetLastError());
      TerminateProcess(pi.hProcess, 1);
      goto out;
    }
    ResumeThread(pi.hThread);
  }
  // The record is made for one process and needs its pid, so the child must exist before the
  // socket can be duplicated.
  if (WSADuplicateSocketA(kiv_sock_handle(sk), pi.dwProcessId, &info)) {
    log_err("WSADuplicateSocket failed (%lu).\n", static_cast<unsigned long>(WSAGetLastError()));
    TerminateProcess(pi.hProcess, 1);
    goto out;
  }
  // An overlapped connect returns false even when all is well: ERROR_IO_PENDING means the child
  // has yet to open the pipe, ERROR_PIPE_CONNECTED that it did so before this call, which leaves
  // nothing to wait for.
  if (!ConnectNamedPipe(pipe, &o)) {
    const DWORD err = GetLastError();
    if ((err == ERROR_IO_PENDING && !wait_pipe_op(pipe, &o, pi.hProcess)) ||
        (err != ERROR_IO_PENDING && err != ERROR_PIPE_CONNECTED)) {
      log_err("ConnectNamedPipe failed (%lu).\n", GetLastError());
      TerminateProcess(pi.hProcess, 1);
      goto out;
    }
  }
  ResetEvent(o.hEvent);
  if ((!WriteFile(pipe, &info, sizeof(info), nullptr, &o) && GetLastError() != ERROR_IO_PENDING) ||
      !wait_pipe_op(pipe, &o, pi.hProcess)) {
    log_err("WriteFile failed (%lu).\n", GetLastError());
    TerminateProcess(pi.hProcess, 1);
    goto out;
  }
  // Looks every 10 ms, at most 3000 times, for an answer or for the child's end, so a child that
  // dies early does not cost the full time.
  for (DWORD waited = 0; waited < kHandoffMs; waited += 10) {
    DWORD code;
    if (GetExitCodeProcess(pi.hProcess, &code) && code != STILL_ACTIVE) {
      dprint(FD_PROCESS, "process %u exited %d\n", static_cast<unsigned>(pi.dwProcessId),
             static_cast<int>(code));
      goto out;
    }
    DWORD avail = 0;
    // The read starts only when bytes are there, so waiting for its result does not hang on a
    // silent child.
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail) {
      ResetEvent(o.hEvent);
      if ((!ReadFile(pipe, buf, sizeof(buf) - 1, nullptr, &o) &&
           GetLastError() != ERROR_IO_PENDING) ||
          !GetOverlappedResult(pipe, &o, &n, TRUE))
        n = 0;
      // The read leaves one byte of buf free for this terminator. A failed read gives an empty
      // string, which does not match, and the loop goes on.
      buf[n] = '\0';
      if (strstr(buf, "connected")) {
        Sleep(10);
        dprint(FD_PROCESS, "process %u connected to client\n",
               static_cast<unsigned>(pi.dwProcessId));
        children.push_back({pi.hProcess, pi.dwProcessId});
        // The list owns the handle now; clearing it keeps the clean-up below from closing it.
        pi.hProcess = nullptr;
        ret = static_cast<int>(children.back().pid);
        goto out;
      }
    }
    Sleep(10);
  }
  log_err("kiv: child process %u did not take its connection\n",
          static_cast<unsigned>(pi.dwProcessId));
  TerminateProcess(pi.hProcess, 1);
out:
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  CloseHandle(o.hEvent);
  CloseHandle(pipe);
  return ret;
}

// The child's side, in the order the parent expects: read the record, rebuild the socket, then
// answer. The caller owns the returned descriptor.
int kiv_conn_receive(const char* pipe_name) {
  HANDLE pipe =
      CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    log_err("couldnt open pipe %s error %lu\n", pipe_name, GetLastError());
    return -1;
  }
  WSAPROTOCOL_INFOA info;
  DWORD n = 0;
  if (!ReadFile(pipe, &info, sizeof(info), &n, nullptr) || n != sizeof(info)) {
    log_err("couldnt read pi from pipe %s error %lu\n", pipe_name, GetLastError());
    CloseHandle(pipe);
    return -1;
  }
  const int sk = kiv_win_socket_from_info(&info);
  if (sk < 0) {
    CloseHandle(pipe);
    return -1;
  }
  // Sends the 9 letters without a terminator, as the parent adds its own. If the answer cannot be
  // sent the socket is closed, since the parent will not count this child as connected.
  if (!WriteFile(pipe, "connected", 9, &n, nullptr) || n != 9) {
    log_err("couldnt write pipe\n");
    close(sk);
    CloseHandle(pipe);
    return -1;
  }
  CloseHandle(pipe);
  return sk;
}
