// A fake scanner for the real adb: the public ADB wire protocol over TCP
// (connection without authentication; OPEN, OKAY, WRTE, CLSE; the `shell:`
// service, the version 1 `sync:` service and `tcp:` forwards).
//
//   fakeadbd --listen ADDRESS:PORT [--root FOLDER]
//
// With --root, the daemon first enters a mount namespace of its own where the
// scanner's places are the fixture's: FOLDER/scanner/{home, opt,
// etc/os-release, etc/systemd/system, proc/meminfo, dev, var/log, tmp} over
// the system's, and FOLDER/stubs over /usr/local/bin (stubs of uname,
// systemctl... that record their arguments). Shell commands and file
// transfers run there, as on the scanner. Needs root (or a user namespace).
// Prints "ready" on standard output once it listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays the device end of ADB: main() accepts connections and gives each a thread in
// Connection::run(), which reads packets and sorts them by stream. An OPEN makes a Stream and a
// detached service thread for a shell, file sync or TCP relay. The service blocks in Stream's
// reads and writes while run() delivers data, acknowledgements and closes under the stream's mutex
// and wakes it through the condition variable. Packets from all these threads share one socket
// behind a write lock. With a root folder, enterScanner() must run before the first thread starts,
// so that threads and forked shells inherit the new mounts.
constexpr uint32_t kCnxn = 0x4e584e43, kOpen = 0x4e45504f, kOkay = 0x59414b4f, kClse = 0x45534c43,
                   kWrte = 0x45545257;
constexpr uint32_t kVersion = 0x01000001;  // no checksums needed either way
constexpr uint32_t kMaxData = 256 * 1024;
// Used in both directions: the size of each read in RECV, and the largest DATA block that SEND
// accepts.
constexpr size_t kSyncDataMax = 64 * 1024;

// The fixture root, opened before the mounts hide it: the transfer log
// (sync.log: pulls and pushes) and the pause between file chunks
// (recv_delay_ms) live there.
int g_rootFd = -1;

// Opened in append mode for each line and written with one call, so that lines from streams
// running at once land one after the other. Without --root there is no descriptor and nothing is
// logged.
void logTransfer(const std::string& line)
{
  if (g_rootFd < 0)
    return;
  const int fd = ::openat(g_rootFd, "sync.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Read afresh for each pull, so a new value takes effect from the next RECV without restarting the
// daemon. A missing file means no pause.
int recvDelayMs()
{
  if (g_rootFd < 0)
    return 0;
  const int fd = ::openat(g_rootFd, "recv_delay_ms", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  // Zero-filled and read one byte short of its size, so the text is terminated for atoi; an empty
  // file gives 0.
  char buf[16] = {};
  [[maybe_unused]] const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return std::atoi(buf);
}

// The message ends with the text of errno, so nothing that could change errno may come between the
// failing call and this one. Status 2 sets these failures apart from the usage error's 1.
[[noreturn]] void die(const std::string& what)
{
  std::fprintf(stderr, "fakeadbd: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// TCP may hand over a packet in pieces, hence the loop. False means an error or the end of the
// connection, even when part of the n bytes had already come.
bool readAll(int fd, void* buf, size_t n)
{
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) {
      if (got < 0 && errno == EINTR)
        continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

// For sockets: MSG_NOSIGNAL turns a vanished peer into a false result instead of a signal.
// Ordinary files go through writeFile(), because send() refuses them.
bool writeAll(int fd, const void* buf, size_t n)
{
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) {
      if (put < 0 && errno == EINTR)
        continue;
      return false;
    }
    p += put;
    n -= size_t(put);
  }
  return true;
}

bool writeFile(int fd, const char* p, size_t n)
{
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

// Copied with memcpy because p may be unaligned inside a packet. The bytes are taken in the
// machine's own order, which is the protocol's order on a little-endian host: 05 00 00 00 gives 5.
uint32_t le32(const char* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

class Connection;

// One ADB stream: our end (local id) and the host's (remote id).
struct Stream {
  // The local id is the key in Connection's map; the remote id comes from the host's OPEN and goes
  // out as the second argument of our packets.
  uint32_t local = 0, remote = 0;
  // Keeps the connection, and so its descriptor, alive while a service thread still holds the
  // stream. The map points back at the stream; that cycle ends when the stream is forgotten or
  // run() empties the map.
  std::shared_ptr<Connection> conn;
  // Guards input, acked, closed and sentClose; whoever changes one of them to release a waiter
  // notifies cv afterwards.
  std::mutex mu;
  std::condition_variable cv;
  // Bytes received but not yet taken by the service. WRTE borders are not kept, so a sync request
  // may span packets or share one.
  std::string input;
  bool acked = true;  // the host has taken our last WRTE
  bool closed = false;
  // Set once a CLSE has gone out or none is due, so that close() may be called repeatedly and
  // sends at most one.
  bool sentClose = false;

  bool write(const std::string& data);
  // Exactly n bytes of the host's data, or false when the stream closed first.
  bool read(std::string& out, size_t n);
  // Whatever the host has sent (waits for some), or false when closed.
  bool readSome(std::string& out);
  void close();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : m_fd(fd) {}
  // Runs when run()'s thread and the last stream have let go, so the descriptor number cannot be
  // reused while a service may still send on it.
  ~Connection() { ::close(m_fd); }

  // Packs a 24-byte header (command, two arguments, length, byte sum, inverted command) and then
  // the data. For "ab" the length is 2 and the sum 97 + 98 = 195.
  void send(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& data = {})
  {
    uint32_t sum = 0;
    for (unsigned char c : data)
      sum += c;
    std::string out;
    put32(out, cmd);
    put32(out, a0);
    put32(out, a1);
    put32(out, uint32_t(data.size()));
    put32(out, sum);
    put32(out, cmd ^ 0xffffffffu);
    out += data;
    // Header and data go out under one lock; otherwise packets from two service threads could mix
    // on the socket.
    std::lock_guard lock(m_writeMu);
    writeAll(m_fd, out.data(), out.size());
  }

  // The smaller of both sides' limits: a host announcing 1 MiB gets 256 KiB pieces, one announcing
  // 4096 gets 4096.
  size_t chunk() const { return std::min<size_t>(m_hostMax, kMaxData); }

  void run();
  void forget(uint32_t local)
  {
    std::lock_guard lock(m_mu);
    m_streams.erase(local);
  }

 private:
  // Hands out a shared pointer, so the stream survives being forgotten by another thread after the
  // lock is released. Null means an unknown or already ended stream, whose packets run() ignores.
  std::shared_ptr<Stream> find(uint32_t local)
  {
    std::lock_guard lock(m_mu);
    const auto it = m_streams.find(local);
    return it == m_streams.end() ? nullptr : it->second;
  }
  void open(uint32_t remote, const std::string& service);

  int m_fd;
  // m_writeMu orders packets on the socket; m_mu guards m_streams and m_next.
  std::mutex m_writeMu, m_mu;
  std::map<uint32_t, std::shared_ptr<Stream>> m_streams;
  // Starts at 1 because 0 is sent as our id when an OPEN is refused.
  uint32_t m_next = 1;
  size_t m_hostMax = 4096;
};

// Allows one unacknowledged WRTE at a time. With 256 KiB chunks, 600 KiB goes out as 256, 256 and
// 88, each piece waiting for the OKAY of the one before. It returns once the last piece is sent,
// without waiting for that piece's OKAY.
bool Stream::write(const std::string& data)
{
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(conn->chunk(), data.size() - at);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return acked || closed; });
      if (closed)
        return false;
      // Cleared before sending: the host's OKAY could otherwise arrive first and be overwritten,
      // leaving the next piece waiting for good.
      acked = false;
    }
    // Sent with mu released, so that run() can go on delivering to this stream while the socket
    // write blocks.
    conn->send(kWrte, local, remote, data.substr(at, n));
    at += n;
  }
  return true;
}

bool Stream::read(std::string& out, size_t n)
{
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return input.size() >= n || closed; });
  // Tests the size rather than closed: data that arrived in full before the close is still handed
  // over.
  if (input.size() < n)
    return false;
  out = input.substr(0, n);
  input.erase(0, n);
  return true;
}

bool Stream::readSome(std::string& out)
{
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !input.empty() || closed; });
  if (input.empty())
    return false;
  out.swap(input);
  // After the swap, input holds whatever the caller's string held before, which must not be read
  // as host data.
  input.clear();
  return true;
}

void Stream::close()
{
  {
    std::lock_guard lock(mu);
    // Set even when no CLSE will follow, so later reads and writes on the stream stop waiting.
    closed = true;
    if (sentClose)
      return;
    sentClose = true;
  }
  cv.notify_all();
  // Sent outside the lock, since both calls take locks of the connection.
  conn->send(kClse, local, remote);
  conn->forget(local);
}

// --- Services ---

void shellService(const std::shared_ptr<Stream>& s, const std::string& command)
{
  // One pipe carries both standard output and standard error, so the host sees them merged in the
  // order written.
  int out[2];
  // Close-on-exec: a shell started meanwhile by another stream must not hold this pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    s->close();
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // The command reads end of file at once; input the host sends on a shell stream is not passed
    // on.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(out[0]);
    ::close(out[1]);
    ::chdir("/");
    // A fixed environment, so nothing of the test's own leaks in. /usr/local/bin comes before
    // /usr/bin, which lets the stubs mounted there win over the system's programs.
    const char* env[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                         nullptr};
    ::execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), const_cast<char* const*>(env));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[16384];
  for (;;) {
    // End of file comes when the last holder of the write end closes it, so a background process
    // that keeps its output open also keeps the stream open.
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // False means the host closed the stream; the shell is then killed so that waitpid below does
    // not wait for a long command to finish.
    if (!s->write(std::string(buf, size_t(n)))) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  s->close();
}

// The id must have at least four characters. "FAIL" with "abc" gives 11 bytes: the id, the length
// 3 and the text.
std::string syncMessage(const char* id, const std::string& data)
{
  std::string m(id, 4);
  put32(m, uint32_t(data.size()));
  return m + data;
}

// Makes each folder that ends at a slash, not the last name: "/tmp/a/b.txt" makes /tmp and /tmp/a.
// A trailing slash makes the whole path a folder, which ensureDir() relies on.
bool mkParents(const std::string& path)
{
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

void syncService(const std::shared_ptr<Stream>& s)
{
  std::string head, arg;
  // Each request is a four-letter id and a length, followed by that many bytes of argument. One
  // stream may carry many requests, until QUIT or a close.
  while (s->read(head, 8)) {
    const std::string id = head.substr(0, 4);
    const uint32_t len = le32(head.data() + 4);
    if (id == "QUIT")
      break;
    if (len > 4096 || !s->read(arg, len))
      break;
    // Follows symbolic links. A path that cannot be examined is answered with three zeros, and the
    // zero mode tells the host that it is not there.
    if (id == "STAT") {
      struct stat st {};
      std::string reply("STAT");
      if (::stat(arg.c_str(), &st) == 0) {
        put32(reply, st.st_mode);
        put32(reply, uint32_t(st.st_size));
        put32(reply, uint32_t(st.st_mtime));
      } else {
        put32(reply, 0);
        put32(reply, 0);
        put32(reply, 0);
      }
      if (!s->write(reply))
        return;
    } else if (id == "LIST") {
      // The whole listing is gathered before sending. A folder that cannot be opened yields just
      // the closing DONE, the same as an empty list.
      std::string reply;
      if (DIR* d = ::opendir(arg.c_str())) {
        while (dirent* e = ::readdir(d)) {
          // Zeroed so that an entry vanishing before lstat is listed with zeros. lstat describes a
          // link itself, not its target.
          struct stat st {};
          ::lstat((arg + "/" + e->d_name).c_str(), &st);
          reply += "DENT";
          put32(reply, st.st_mode);
          put32(reply, uint32_t(st.st_size));
          put32(reply, uint32_t(st.st_mtime));
          put32(reply, uint32_t(std::strlen(e->d_name)));
          reply += e->d_name;
        }
        ::closedir(d);
      }
      reply += "DONE";
      // Four zeros give DONE the same 20-byte head as a DENT entry, which the reader of the list
      // expects.
      for (int i = 0; i < 4; ++i)
        put32(reply, 0);
      if (!s->write(reply))
        return;
    } else if (id == "RECV") {
      const int fd = ::open(arg.c_str(), O_RDONLY);
      if (fd < 0) {
        if (!s->write(syncMessage("FAIL", std::strerror(errno))))
          return;
        // A failed pull leaves the stream open for the host's next request.
        continue;
      }
      // Logged after the open succeeded, so a refused pull leaves no line; one the host breaks off
      // leaves a begin without an end.
      logTransfer("recv-begin " + arg);
      const int delay = recvDelayMs();
      std::string buf(kSyncDataMax, '\0');
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
          break;
        // A 200 KiB file goes in four reads (64, 64, 64 and 8 KiB), so a delay of 100 ms makes its
        // pull last at least 400 ms.
        if (delay > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!s->write(syncMessage("DATA", buf.substr(0, size_t(n))))) {
          ::close(fd);
          return;
        }
      }
      ::close(fd);
      logTransfer("recv-end " + arg);
      std::string done("DONE");
      put32(done, 0);
      if (!s->write(done))
        return;
    } else if (id == "SEND") {
      // The argument is "path,mode" with a decimal mode, split at the last comma since the path
      // may hold commas too. "/opt/a.sh,33261" gives mode 0755 once the file type bits are masked
      // off.
      const size_t comma = arg.rfind(',');
      const std::string path = arg.substr(0, comma);
      const mode_t mode = comma == std::string::npos ? 0644 : mode_t(std::strtoul(arg.c_str() + comma + 1, nullptr, 10) & 07777);
      std::string error;
      // Kept rather than sent: the host goes on streaming DATA, which must be read through to DONE
      // before the answer. The first error is the one reported.
      if (!mkParents(path))
        error = std::string("mkdir: ") + std::strerror(errno);
      // Written beside the target and renamed at the end, so a reader of the path sees the old
      // file or the complete new one.
      const std::string part = path + ".fakeadbd-part";
      int fd = error.empty() ? ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode & 0777) : -1;
      if (fd < 0 && error.empty())
        error = std::strerror(errno);
      uint32_t mtime = 0;
      for (;;) {
        std::string h, data;
        if (!s->read(h, 8))
          return;
        const uint32_t n = le32(h.data() + 4);
        if (h.compare(0, 4, "DONE") == 0) {
          // In DONE the length field carries the file's modification time, and no data follows.
          mtime = n;
          break;
        }
        if (h.compare(0, 4, "DATA") != 0 || n > kSyncDataMax || !s->read(data, n))
          return;
        // After a failed write the remaining blocks are still read but dropped, which keeps the
        // stream in step.
        if (fd >= 0 && error.empty() && !writeFile(fd, data.data(), data.size()))
          error = std::strerror(errno);
      }
      if (fd >= 0) {
        ::fchmod(fd, mode & 07777);
        ::close(fd);
        if (error.empty() && ::rename(part.c_str(), path.c_str()) != 0)
          error = std::strerror(errno);
        const utimbuf times{time_t(mtime), time_t(mtime)};
        ::utime(path.c_str(), &times);
      }
      if (!error.empty()) {
        ::unlink(part.c_str());
        if (!s->write(syncMessage("FAIL", error)))
          return;
      } else {
        // Logged before the OKAY, so the line is already there when the host learns that the push
        // succeeded.
        logTransfer("send " + path);
        std::string okay("OKAY");
        put32(okay, 0);
        if (!s->write(okay))
          return;
      }
    } else {
      s->write(syncMessage("FAIL", "unknown sync request"));
      break;
    }
  }
  s->close();
}

// Relays a stream to a TCP port on the device's side (its loopback by default).
void tcpService(const std::shared_ptr<Stream>& s, int fd)
{
  // One thread for each direction, because both the socket and the stream block while waiting.
  // This one ends on the socket's end or the stream's close, then wakes the other by closing the
  // stream.
  std::thread fromDevice([s, fd] {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0 || !s->write(std::string(buf, size_t(n))))
        break;
    }
    s->close();
    ::shutdown(fd, SHUT_RDWR);
  });
  std::string data;
  while (s->readSome(data))
    if (!writeAll(fd, data.data(), data.size()))
      break;
  ::shutdown(fd, SHUT_RDWR);
  // Joined before the descriptor is closed, as the other thread may still be using it.
  fromDevice.join();
  ::close(fd);
  s->close();
}

int connectTo(const std::string& target)
{
  // tcp:PORT or tcp:HOST:PORT
  std::string host = "127.0.0.1", port = target;
  if (const size_t colon = target.rfind(':'); colon != std::string::npos) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  // inet_pton reads numeric addresses alone, so this one name is mapped by hand; other names are
  // refused.
  if (host == "localhost")
    host = "127.0.0.1";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::atoi(port.c_str())));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Connection::open(uint32_t remote, const std::string& service)
{
  int forward = -1;
  if (service.rfind("tcp:", 0) == 0) {
    // Connected before the OKAY, so that a port nobody listens on is reported to the host as a
    // refused stream.
    forward = connectTo(service.substr(4));
    if (forward < 0) {
      send(kClse, 0, remote);
      return;
    }
  } else if (service.rfind("shell:", 0) != 0 && service != "sync:") {
    send(kClse, 0, remote);
    return;
  }
  auto s = std::make_shared<Stream>();
  s->remote = remote;
  s->conn = shared_from_this();
  {
    std::lock_guard lock(m_mu);
    s->local = m_next++;
    m_streams[s->local] = s;
  }
  // Sent before the service thread starts; the host must learn our id before the first WRTE that
  // carries it.
  send(kOkay, s->local, remote);
  if (forward >= 0)
    std::thread([s, forward] { tcpService(s, forward); }).detach();
  else if (service == "sync:")
    std::thread([s] { syncService(s); }).detach();
  else
    std::thread([s, command = service.substr(6)] { shellService(s, command); }).detach();
}

// The connection's single reader. It returns when the socket ends or a packet announces more than
// 16 MiB; the checksum and inverted command are read but not compared.
void Connection::run()
{
  char head[24];
  while (readAll(m_fd, head, sizeof head)) {
    const uint32_t cmd = le32(head), a0 = le32(head + 4), a1 = le32(head + 8), len = le32(head + 12);
    if (len > 16 * 1024 * 1024)
      break;
    std::string data(len, '\0');
    if (len && !readAll(m_fd, data.data(), len))
      break;
    if (cmd == kCnxn) {
      // A host that announces 0 is treated as one with the 4096-byte limit used before any CNXN.
      m_hostMax = a1 ? a1 : 4096;
      send(kCnxn, kVersion, kMaxData,
           "device::ro.product.name=doduz;ro.product.model=Doduz;ro.product.device=doduz;features=fixed_push_mkdir");
    } else if (cmd == kOpen) {
      std::string service = data;
      // The host ends the service name with a zero byte, which would make the comparison with
      // "sync:" fail.
      while (!service.empty() && service.back() == '\0')
        service.pop_back();
      open(a0, service);
    } else if (cmd == kOkay) {
      // In the host's packets the second argument is our local id.
      if (auto s = find(a1)) {
        {
          std::lock_guard lock(s->mu);
          s->acked = true;
        }
        s->cv.notify_all();
      }
    } else if (cmd == kWrte) {
      if (auto s = find(a1)) {
        {
          std::lock_guard lock(s->mu);
          s->input += data;
        }
        s->cv.notify_all();
        // Acknowledged on arrival, not when the service reads it, so a slow service does not hold
        // up the host or the other streams.
        send(kOkay, a1, a0);
      }
    } else if (cmd == kClse) {
      if (auto s = find(a1)) {
        {
          std::lock_guard lock(s->mu);
          s->closed = true;
          s->sentClose = true;  // the host closed: no answer due
        }
        s->cv.notify_all();
        forget(a1);
      }
    }
  }
  ::shutdown(m_fd, SHUT_RDWR);
  // The host went away: every stream ends.
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(m_mu);
    // Taken out under the lock and walked without it, so that services ending meanwhile can still
    // call forget().
    streams.swap(m_streams);
  }
  for (auto& [id, s] : streams) {
    {
      std::lock_guard lock(s->mu);
      // Wakes services blocked on the stream: their waits end and, once buffered input is used up,
      // their calls return false.
      s->closed = true;
      s->sentClose = true;
    }
    s->cv.notify_all();
  }
}

// --- The scanner's places ---

void bindOver(const std::string& source, const std::string& target, bool recursive = false)
{
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
    die("mount " + source + " over " + target);
}

void ensureDir(const std::string& path)
{
  if (!mkParents(path + "/") && errno != EEXIST)
    die("mkdir " + path);
}

void ensureFile(const std::string& path)
{
  ensureDir(path.substr(0, path.rfind('/')));
  // Opened without truncation, so contents the test has already written stay. The file has to
  // exist because a bind mount needs a target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0)
    die("create " + path);
  ::close(fd);
}

void enterScanner(const std::string& rootArg)
{
  char resolved[PATH_MAX];
  if (!::realpath(rootArg.c_str(), resolved))
    die("root " + rootArg);
  const std::string root = resolved, scanner = root + "/scanner";
  // Must precede the mounts: the log and delay file are later reached through this descriptor even
  // when the root's path is covered.
  g_rootFd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
  for (const char* dir : {"/home", "/opt", "/etc/systemd/system", "/var/log", "/tmp", "/dev"})
    ensureDir(scanner + dir);
  ensureDir(root + "/stubs");
  for (const char* file : {"/etc/os-release", "/proc/meminfo"})
    ensureFile(scanner + file);

  if (::unshare(CLONE_NEWNS) != 0)
    die("unshare (a mount namespace needs root)");
  // Makes the mounts private to this namespace; with shared propagation the binds below could
  // reach the system's own tree.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die("private mounts");
  // The few system nodes a shell needs, beside the fixture's camera nodes.
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string inFixture = scanner + "/dev/" + node;
    // An empty file to mount on. The nodes are bound while /dev is still the system's, since the
    // fixture covers it further down.
    ensureFile(inFixture);
    bindOver(std::string("/dev/") + node, inFixture);
  }
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}}) {
    // Removed first because a link left from an earlier start would make symlink fail.
    const std::string link = scanner + "/dev/" + name;
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0)
      die("symlink " + link);
  }
  bindOver(scanner + "/home", "/home");
  bindOver(scanner + "/opt", "/opt");
  bindOver(scanner + "/etc/os-release", "/etc/os-release");
  bindOver(scanner + "/etc/systemd/system", "/etc/systemd/system");
  bindOver(scanner + "/var/log", "/var/log");
  bindOver(scanner + "/proc/meminfo", "/proc/meminfo");
  bindOver(root + "/stubs", "/usr/local/bin");
  // The system's x11vnc, present or not as the test says.
  if (::access("/usr/bin/x11vnc", F_OK) == 0) {
    // Done only when the machine has the program, since there is otherwise nothing to mount over.
    // Whether it counts as present then depends on this file's executable bit.
    ensureFile(root + "/system_x11vnc");
    bindOver(root + "/system_x11vnc", "/usr/bin/x11vnc");
  }
  // Recursive because the nodes bound into the fixture's dev folder are mounts themselves; a plain
  // bind would show the empty files beneath them.
  bindOver(scanner + "/dev", "/dev", true);
  // Last: the fixture itself may lie under /tmp.
  bindOver(scanner + "/tmp", "/tmp");
}

}  // namespace

int main(int argc, char** argv)
{
  std::string listen, root;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0)
      listen = argv[i + 1];
    else if (std::strcmp(argv[i], "--root") == 0)
      root = argv[i + 1];
  }
  // Split at the last colon into address and port; without one, including when --listen is absent,
  // usage is printed.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fputs("usage: fakeadbd --listen ADDRESS:PORT [--root FOLDER]\n", stderr);
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Never outlives the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!root.empty())
    enterScanner(root);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::atoi(listen.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1)
    die("address " + listen);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the daemon be started again on the same port while old connections still linger in the
  // kernel.
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 64) != 0)
    die("listen " + listen);
  // Printed after listen() succeeded, so whoever waits for it can connect at once. The flush is
  // needed because output to a pipe is buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR)
        continue;
      die("accept");
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(fd);
    std::thread([conn] { conn->run(); }).detach();
  }
}
