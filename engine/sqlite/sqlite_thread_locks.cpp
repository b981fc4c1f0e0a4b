// Holds of threads in a SQLite database file: open file description locks
// on the file beside it (see Database in sqlite_database.h).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "engine/sqlite/sqlite_database.h"
#include "sdk/core/fork.h"

namespace tarvello::sqlite {

// The file of a database's holds, opened at its first hold. Its locks are
// the open file description's: a forked child shares them with its parent
// until it closes its copy, which it does at once (see Opened), so that the
// parent's end still frees them and the child takes holds of its own.
class HoldFile {
 public:
  explicit HoldFile(std::string path);
  ~HoldFile();
  HoldFile(const HoldFile&) = delete;
  HoldFile& operator=(const HoldFile&) = delete;

  // Takes the lock of one byte if no other description holds it; never waits.
  bool try_lock(std::uint64_t at);
  void unlock(std::uint64_t at) noexcept;
  // In a forked child: closes the parent's copy, to open one of its own.
  void close_inherited() noexcept {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  int fd();
  std::string path_;
  std::atomic<int> fd_{-1};
};

namespace {

// The hold files of the process. A forked child closes every one it
// inherited before anything of it runs: its copies would keep the parent's
// locks alive past the parent's end, and a lock taken through them would be
// the parent's.
struct Opened {
  std::mutex mutex;  // taken around every fork
  std::set<HoldFile*> files;

  static Opened& get() {
    static Opened* opened = [] {
      auto* made = new Opened;  // used up to the process's end
      ovra::fork::hold_across_fork(made->mutex);
      ovra::fork::on_fork(nullptr, nullptr, [made] {
        for (HoldFile* file : made->files) file->close_inherited();
      });
      return made;
    }();
    return *opened;
  }
};

// FNV-1a: the same number for a thread id in every process and build.
std::uint64_t hash_of(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The byte of a thread: a 62-bit offset, within any file size a lock takes.
std::uint64_t byte_of(const std::string& thread_id) { return hash_of(thread_id) & ((std::uint64_t{1} << 62) - 1); }

struct flock lock_of(short type, std::uint64_t at) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  return fl;
}

// Where the holder's writes go: the database, with the hold's interruption.
class HeldWriter : public sql::Database {
 public:
  HeldWriter(sqlite::Database& db, const Interruption& interruption) : db_(db), interruption_(interruption) {}
  std::vector<sql::Row> query(const sql::Statement& statement) override { return db_.query(statement); }
  void write_batch(const std::vector<sql::Statement>& statements) override {
    db_.write_batch(statements, &interruption_);
  }

 protected:
  void run_transaction(const std::function<void(sql::Session&)>& fn) override {
    db_.run_transaction(fn, &interruption_);
  }

 private:
  sqlite::Database& db_;
  const Interruption& interruption_;
};

class SqliteThreadLock : public sql::ThreadLock {
 public:
  SqliteThreadLock(sqlite::Database& db, HoldFile& file, std::uint64_t at)
      : db_(db), file_(file), at_(at), writer_(db, interruption_) {}
  ~SqliteThreadLock() override { file_.unlock(at_); }
  sql::Database& writer() override { return writer_; }
  void interrupt() noexcept override {
    interruption_.requested = true;
    db_.interrupt(&interruption_);
  }

 private:
  sqlite::Database& db_;
  HoldFile& file_;
  std::uint64_t at_;
  Interruption interruption_;
  HeldWriter writer_;
};

}  // namespace

HoldFile::HoldFile(std::string path) : path_(std::move(path)) {
  Opened& opened = Opened::get();
  std::lock_guard<std::mutex> lock(opened.mutex);
  opened.files.insert(this);
}

HoldFile::~HoldFile() {
  Opened& opened = Opened::get();
  std::lock_guard<std::mutex> lock(opened.mutex);
  opened.files.erase(this);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int HoldFile::fd() {
  if (int fd = fd_.load(); fd >= 0) return fd;
  Opened& opened = Opened::get();
  std::lock_guard<std::mutex> lock(opened.mutex);
  if (int fd = fd_.load(); fd >= 0) return fd;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    throw Error("cannot hold a thread of SQLite database \"" + path_ + "\": " + std::strerror(errno), SQLITE_CANTOPEN);
  fd_.store(fd);
  return fd;
}

bool HoldFile::try_lock(std::uint64_t at) {
  struct flock fl = lock_of(F_WRLCK, at);
  if (::fcntl(fd(), F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw Error("cannot hold a thread of SQLite database \"" + path_ + "\": " + std::strerror(errno), SQLITE_IOERR);
}

void HoldFile::unlock(std::uint64_t at) noexcept {
  const int fd = fd_.load();
  if (fd < 0) return;  // closed in a forked child: the lock was the parent's
  struct flock fl = lock_of(F_UNLCK, at);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

namespace {
// "sqlite:" and the real path of the file, which names it whatever path
// opened it; empty for a database of no file.
std::string scope_of(const Connection& connection) {
  std::string file = connection.file_name();
  if (file.empty()) return {};
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(file, ec);
  return "sqlite:" + (ec ? file : real.string());
}
}  // namespace

Database::Database(std::string path, const Options& options)
    : path_(path),
      options_(options),
      open_([this](Open* parents) { return reopen(parents, path_, options_); },
            [&] {
              auto open = std::make_unique<Open>();
              open->connection = std::make_unique<Connection>(std::move(path), options);
              return open;
            }()),
      scope_(scope_of(connection())) {
  if (!scope_.empty()) holds_ = std::make_unique<HoldFile>(connection().file_name() + "-tarvello-holds");
}

Database::~Database() = default;

std::unique_ptr<sql::ThreadLock> Database::try_lock_thread(const std::string& thread_id) {
  if (!holds_) return nullptr;
  // Apart from the connection's lock, which a save may hold for long.
  const std::uint64_t at = byte_of(thread_id);
  if (!holds_->try_lock(at)) return nullptr;
  return std::make_unique<SqliteThreadLock>(*this, *holds_, at);
}

}  // namespace tarvello::sqlite
