/*
 * Keeps lists of messages as files in a directory, one file per saved list, each sealed with an
 * HMAC under a key that lives in a separate file. Provisioning and opening share one path: get the
 * key, write or verify the manifest, open the records folder, then count what it holds. Saving
 * encodes and seals a record, reserves room for it and renames it into place. Loading verifies the
 * seal before it parses, then checks that the record belongs to this reference, archive and
 * binding. The key, archive id and limits are set during start and read afterwards, while the
 * running totals change under a mutex.
 */
#include "sdk/archive/native_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

// Random bytes and a constant-time compare; the MAC is the one digest
// module's (sdk/core/sha256.h).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sdk/codecs/value_codec.h"
#include "sdk/core/sha256.h"
#include "sdk/json/document.h"

namespace ovra {
namespace {

using Tree = json::Tree;

constexpr const char* kManifest = "archive.json";
constexpr const char* kRecords = "records";
// The key file spells each byte as two hexadecimal digits, so 32 bytes make the 64 digits that
// read_key expects.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMacHex = 64;                    // hex HMAC-SHA-256, then a newline, then the body
constexpr std::size_t kReferenceHex = 32;              // 128 random bits
constexpr std::uint64_t kDefaultMaxBytes = 134217728;  // one record, when no limit is set
// Applies when the configured depth is zero, see depth_limit.
constexpr std::size_t kDefaultDepth = 256;
// Reading a record copies and walks its tree recursively; whatever depth the
// limits allow, no record nests deeper than this.
constexpr std::size_t kAbsoluteMaxDepth = 1024;

// Turns a limit on the body into a limit on the whole sealed text by adding 65 bytes, so 134217728
// becomes 134217793. Near the top of the range it stays at UINT64_MAX, because a wrapped sum would
// turn a huge limit into a tiny one.
std::uint64_t plus_seal(std::uint64_t body_bytes) {
  constexpr std::uint64_t kSeal = kMacHex + 1;
  return body_bytes > UINT64_MAX - kSeal ? UINT64_MAX : body_bytes + kSeal;
}

// Zero means not configured and gives 256. Other values are capped, so 10 stays 10 and 5000
// becomes 1024.
std::size_t depth_limit(std::uint64_t configured) {
  if (!configured) return kDefaultDepth;
  return static_cast<std::size_t>(std::min<std::uint64_t>(configured, kAbsoluteMaxDepth));
}

// Errors built here are marked as never worth retrying, and that includes the I/O errors, since
// io_failure goes through this function.
Error failure(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.safe_message = std::move(message);
  e.retry_class = RetryClass::Never;
  return e;
}

// Takes the errno value as an argument so that a caller can save it before cleanup calls overwrite
// it, as save does before it gives back its reservation.
Error io_failure(const std::string& what, int err) {
  return failure(ErrorKind::InvalidConfig, what + ": " + std::strerror(err));
}

// Sole owner of one file descriptor, where a negative value means none. Declaring the moves rules
// out copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // After the swap the source holds the old descriptor and closes it when it is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the descriptor or pass it on.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes the high half of each byte first, so 0xAF becomes "af". The digits are lower case, which
// lower_hex insists on when the text is read back.
std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// An empty text passes, so callers have to check the length themselves.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Decodes what to_hex wrote: "af" gives 10 << 4 | 15, which is 175. An odd length or an upper-case
// digit gives nothing, while an empty text gives an empty vector, so read_key still checks the
// size.
std::optional<std::vector<unsigned char>> from_hex(std::string_view s) {
  if (s.size() % 2 || !lower_hex(s)) return std::nullopt;
  // Relies on lower_hex having passed: the digits sort before the letters in ASCII, so one
  // comparison tells them apart.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<unsigned char> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

// The key is passed with its length, so zero bytes inside it do not cut it short.
std::string mac_hex(const std::vector<unsigned char>& key, std::string_view body) {
  Sha256Digest mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), body);
  return to_hex(mac.data(), mac.size());
}

// Layout is 64 hex digits of MAC, a newline, then the body. The MAC covers the body alone, and
// unseal depends on these exact positions.
std::string seal(const std::vector<unsigned char>& key, std::string_view body) {
  std::string out = mac_hex(key, body);
  out += '\n';
  out += body;
  return out;
}

// The body of a sealed text whose HMAC verifies under key; nothing otherwise.
std::optional<std::string_view> unseal(const std::vector<unsigned char>& key, std::string_view text) {
  // The shortest text accepted is 65 bytes, a seal around an empty body. The view returned points
  // into text, so the caller must keep that buffer alive while it uses the body.
  if (text.size() < kMacHex + 1 || text[kMacHex] != '\n') return std::nullopt;
  std::string_view body = text.substr(kMacHex + 1);
  std::string expected = mac_hex(key, body);
  // The comparison below reads kMacHex bytes from both sides, so both lengths must be settled
  // first.
  if (expected.size() != kMacHex) return std::nullopt;
  if (CRYPTO_memcmp(expected.data(), text.data(), kMacHex) != 0) return std::nullopt;
  return body;
}

// Reads a whole regular file of at most cap bytes; errno-style failure otherwise.
std::variant<std::string, int> read_all(int fd, std::uint64_t cap) {
  // The type and size are taken from the open descriptor, not from a path, so they describe the
  // very file that is read below.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return EFBIG;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The file became shorter after fstat. The loop ends and the resize below drops the unread
    // tail; bytes added after fstat are not read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Returns zero or an errno value. One write may take just part of the data, so the loop goes on
// from where it stopped, and an interrupted call is repeated.
int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before callers link or rename the file, so the final name is not given to
  // contents that are still unwritten.
  return ::fsync(fd) == 0 ? 0 : errno;
}

std::variant<std::vector<unsigned char>, Error> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return failure(ErrorKind::InvalidConfig, "no random bytes available");
  return out;
}

// The key file holds 64 hexadecimal digits, optionally followed by a newline.
std::variant<std::vector<unsigned char>, Error> read_key(const std::string& path) {
  // Non-blocking, so a FIFO in place of the file is refused by read_all
  // instead of waiting for a writer forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return io_failure("cannot read the archive key file", errno);
  // The cap is 65 bytes: 64 digits and one newline. A longer file is refused with EFBIG before any
  // decoding.
  auto text = read_all(fd.get(), 2 * kKeyBytes + 1);
  if (auto* err = std::get_if<int>(&text)) return io_failure("cannot read the archive key file", *err);
  std::string_view s = std::get<std::string>(text);
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  auto key = from_hex(s);
  if (!key || key->size() != kKeyBytes)
    return failure(ErrorKind::InvalidConfig, "the archive key file does not hold a key");
  return std::move(*key);
}

// Provisioning may reuse an existing key file, which lets several archives share one. The new key
// is made first and simply dropped when the file turns out to exist.
std::variant<std::vector<unsigned char>, Error> read_or_create_key(const std::string& path) {
  auto made = random_bytes(kKeyBytes);
  if (auto* e = std::get_if<Error>(&made)) return std::move(*e);
  auto& key = std::get<std::vector<unsigned char>>(made);
  // O_EXCL makes the existence test and the creation one step, so an existing key is never
  // overwritten. Mode 0600 keeps the new file to its owner.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return read_key(path);
    return io_failure("cannot create the archive key file", errno);
  }
  // On failure the file is removed, since a partial key left behind would make later calls take
  // the EEXIST path and fail in read_key.
  if (int err = write_all(fd.get(), to_hex(key.data(), key.size()) + "\n")) {
    ::unlink(path.c_str());
    return io_failure("cannot write the archive key file", err);
  }
  return std::move(key);
}

// Counts nested containers: a plain value is 0, an empty object 1, and {"a": [1]} is 2.
std::size_t depth_of(const Tree& t) {
  if (!t.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : t) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

Tree descriptor_json(const ArchiveDescriptor& d) {
  Tree t = Tree::object();
  t["family"] = d.family;
  t["id"] = d.id;
  t["revision"] = d.revision;
  return t;
}

// Parses a body that unseal has already verified, within the given size and depth. A missing
// format falls back to a null value, which differs from 1 and is refused like an unknown one. The
// text in what opens each error message.
std::variant<Tree, Error> parse_body(std::string_view body, std::uint64_t max_bytes, std::size_t depth,
                                     const char* what) {
  auto parsed = json::parse(body, json::Limits{static_cast<std::size_t>(max_bytes), depth});
  if (auto* err = std::get_if<json::ParseError>(&parsed))
    return failure(ErrorKind::ProtocolCorrupt, std::string(what) + " is not readable: " + err->message);
  Tree tree = std::get<json::Document>(parsed).root().tree();
  if (!tree.is_object() || tree.value("format", Tree()) != Tree(1))
    return failure(ErrorKind::ProtocolCorrupt, std::string(what) + " has an unknown format");
  return tree;
}

}  // namespace

// Creates the directory and the key file where they do not exist yet, but fails if the directory
// already holds a manifest.
NativeArchive::Opened NativeArchive::provision(std::string directory, std::string independent_key_file,
                                               std::string owner_scope, ArchiveDescriptor descriptor,
                                               NativeArchiveLimits limits) {
  return start(true, std::move(directory), independent_key_file, std::move(owner_scope), std::move(descriptor), limits);
}

// Creates nothing: the key file, the manifest and the records folder must already be there, and
// the owner scope and descriptor must fit the manifest.
NativeArchive::Opened NativeArchive::open(std::string directory, std::string independent_key_file,
                                          std::string owner_scope, ArchiveDescriptor descriptor,
                                          NativeArchiveLimits limits) {
  return start(false, std::move(directory), independent_key_file, std::move(owner_scope), std::move(descriptor),
               limits);
}

// The order matters: the manifest cannot be sealed or verified without the key, and the records
// are not touched until the manifest is accepted. A failed step returns its error, and the partly
// built archive is dropped.
NativeArchive::Opened NativeArchive::start(bool create, std::string directory, const std::string& key_file,
                                           std::string owner_scope, ArchiveDescriptor descriptor,
                                           NativeArchiveLimits limits) {
  try {
    if (directory.empty() || key_file.empty())
      return failure(ErrorKind::InvalidConfig, "an archive needs a directory and a key file");
    // The system calls take C strings, which end at the first NUL, so such a path would silently
    // name a different, shorter one.
    if (directory.find('\0') != std::string::npos || key_file.find('\0') != std::string::npos)
      return failure(ErrorKind::InvalidConfig, "archive paths may not contain NUL");

    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(directory, ec);
      if (ec) return failure(ErrorKind::InvalidConfig, "cannot create the archive directory: " + ec.message());
    }
    auto key = create ? read_or_create_key(key_file) : read_key(key_file);
    if (auto* e = std::get_if<Error>(&key)) return std::move(*e);

    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io_failure("cannot open the archive directory", errno);

    std::shared_ptr<NativeArchive> archive(new NativeArchive());
    archive->directory_ = std::move(directory);
    archive->limits_ = limits;
    archive->key_ = std::move(std::get<std::vector<unsigned char>>(key));

    if (auto e = create ? archive->create_manifest(dir.get(), std::move(owner_scope), std::move(descriptor))
                        : archive->read_manifest(dir.get(), owner_scope, descriptor))
      return std::move(*e);

    // Opened relative to the directory already held, and a symbolic link in place of the folder is
    // refused.
    Fd records(::openat(dir.get(), kRecords, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!records) return io_failure("cannot open the records folder", errno);

    if (auto e = archive->count_records(records.get())) return std::move(*e);
    // Ownership passes to the archive once counting has succeeded; from here its destructor closes
    // the descriptor. On the earlier returns the local Fd does.
    archive->records_fd_ = records.release();
    return archive;
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on to the caller; other standard exceptions become an Error
    // below.
    throw;
  } catch (const std::exception& e) {
    return failure(ErrorKind::InvalidConfig, std::string("cannot use the archive: ") + e.what());
  }
}

std::optional<Error> NativeArchive::create_manifest(int dir, std::string owner_scope, ArchiveDescriptor descriptor) {
  // An existing folder is accepted, so provisioning that stopped before its manifest was linked
  // can be run again. If the name is not a folder, the O_DIRECTORY open in start fails.
  if (::mkdirat(dir, kRecords, 0700) != 0 && errno != EEXIST)
    return io_failure("cannot create the records folder", errno);
  Tree manifest = Tree::object();
  auto id = random_bytes(16);
  if (auto* e = std::get_if<Error>(&id)) return std::move(*e);
  auto& id_bytes = std::get<std::vector<unsigned char>>(id);
  // These 16 random bytes become 32 digits. The id goes into each record that save writes, so load
  // can tell archives with the same key apart.
  archive_id_ = to_hex(id_bytes.data(), id_bytes.size());
  manifest["format"] = 1;
  manifest["archive_id"] = archive_id_;
  manifest["owner_scope"] = owner_scope;
  manifest["descriptor"] = descriptor_json(descriptor);
  std::string text;
  try {
    text = seal(key_, manifest.dump());
  } catch (const Tree::exception&) {
    return failure(ErrorKind::InvalidRequest, "the owner scope and descriptor must be UTF-8 text");
  }
  // Written aside and linked into place: the link fails if another archive
  // got there first, and nobody ever sees half a manifest.
  auto salt = random_bytes(8);
  if (auto* e = std::get_if<Error>(&salt)) return std::move(*e);
  auto& s = std::get<std::vector<unsigned char>>(salt);
  std::string temp = std::string(".") + kManifest + "." + to_hex(s.data(), s.size());
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return io_failure("cannot write the archive manifest", errno);
  int err = write_all(out.get(), text);
  // linkat fails with EEXIST when the name is taken, where a rename would replace the other
  // manifest. The temporary name is removed in either case; after a successful link the file lives
  // on under its final name.
  if (!err && ::linkat(dir, temp.c_str(), dir, kManifest, 0) != 0) err = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  if (err == EEXIST) return failure(ErrorKind::InvalidRequest, "the directory already holds an archive");
  if (err) return io_failure("cannot write the archive manifest", err);
  owner_scope_ = std::move(owner_scope);
  descriptor_ = std::move(descriptor);
  return std::nullopt;
}

std::optional<Error> NativeArchive::read_manifest(int dir, const std::string& owner_scope,
                                                  const ArchiveDescriptor& descriptor) {
  Fd in(::openat(dir, kManifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    if (errno == ENOENT) return failure(ErrorKind::NotFound, "the directory holds no archive");
    return io_failure("cannot read the archive manifest", errno);
  }
  // The manifest has its own fixed cap of 1048576 bytes, whatever the record limits are.
  auto text = read_all(in.get(), 1048576);
  if (auto* err = std::get_if<int>(&text)) return io_failure("cannot read the archive manifest", *err);
  auto body = unseal(key_, std::get<std::string>(text));
  if (!body)
    return failure(ErrorKind::ProtocolCorrupt,
                   "the archive manifest fails verification (altered, or another key file)");
  // A manifest is an object holding the descriptor object, two levels deep, so a depth of 8 leaves
  // room.
  auto parsed = parse_body(*body, 1048576, 8, "the archive manifest");
  if (auto* e = std::get_if<Error>(&parsed)) return std::move(*e);
  const Tree& m = std::get<Tree>(parsed);
  try {
    owner_scope_ = m.at("owner_scope").get<std::string>();
    // Archives made before records named their archive have no id; their
    // records load as before.
    if (m.contains("archive_id")) archive_id_ = m.at("archive_id").get<std::string>();
    const Tree& d = m.at("descriptor");
    descriptor_.family = d.at("family").get<std::string>();
    descriptor_.id = d.at("id").get<std::string>();
    descriptor_.revision = d.at("revision").get<std::uint64_t>();
  } catch (const Tree::exception&) {
    return failure(ErrorKind::ProtocolCorrupt, "the archive manifest is incomplete");
  }
  if (owner_scope_ != owner_scope) return failure(ErrorKind::Permission, "the archive belongs to another owner scope");
  // The revision is deliberately not part of this test: the stored one is kept in descriptor_, and
  // matches_descriptor tells a caller whether its own revision is the same.
  if (descriptor_.family != descriptor.family || descriptor_.id != descriptor.id)
    return failure(ErrorKind::InvalidConfig, "the archive was provisioned for another descriptor");
  return std::nullopt;
}

std::optional<Error> NativeArchive::count_records(int records) {
  // closedir will close the descriptor it was given, so the listing works on a duplicate and the
  // original stays open for later use.
  Fd listing(::dup(records));
  if (!listing) return io_failure("cannot list the records folder", errno);
  DIR* d = ::fdopendir(listing.get());
  if (!d) return io_failure("cannot list the records folder", errno);
  // The directory stream owns the duplicate now; keeping it in the Fd would close it twice.
  listing.release();
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    // Counts nothing but names in the reference form. This skips "." and "..", and also temporary
    // files, whose names start with a dot.
    if (name.size() != kReferenceHex || !lower_hex(name)) continue;
    struct stat st {};
    if (::fstatat(records, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      // No lock is taken, because start calls this before it returns the archive to anyone. The
      // file size includes the seal, just as the size that save adds does.
      ++record_count_;
      store_bytes_ += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
  return std::nullopt;
}

NativeArchive::~NativeArchive() {
  if (records_fd_ >= 0) ::close(records_fd_);
}

// Stricter than the test made on opening, since the revision must be equal as well.
bool NativeArchive::matches_descriptor(const ArchiveDescriptor& d) const {
  return d.family == descriptor_.family && d.id == descriptor_.id && d.revision == descriptor_.revision;
}

// Works from cheap checks to costly ones: counts, then encoding and depth, then size, then the
// shared totals, and the disk last. A zero limit on messages, parts, records or store bytes means
// no limit, while zero for record bytes or depth selects the default. On success the result is the
// new reference, which load needs together with the same binding.
std::variant<std::string, Error> NativeArchive::save(const std::vector<Message>& messages,
                                                     std::string_view binding) const {
  if (limits_.max_messages && messages.size() > limits_.max_messages)
    return failure(ErrorKind::ResourceLimit, "too many messages for one archive record");
  if (limits_.max_parts) {
    std::uint64_t parts = 0;
    for (const auto& m : messages) parts += m.parts.size();
    if (parts > limits_.max_parts)
      return failure(ErrorKind::ResourceLimit, "too many message parts for one archive record");
  }

  auto made = random_bytes(kReferenceHex / 2);
  if (auto* e = std::get_if<Error>(&made)) return std::move(*e);
  auto& raw = std::get<std::vector<unsigned char>>(made);
  std::string reference = to_hex(raw.data(), raw.size());

  std::string text;
  try {
    Tree record = Tree::object();
    record["format"] = 1;
    // The reference is sealed inside the record as well as being its file name, so load notices a
    // record that was moved to another name.
    record["reference"] = reference;
    if (!archive_id_.empty()) record["archive"] = archive_id_;
    record["binding"] = std::string(binding);
    record["messages"] = codecs::messages_to_json(messages);
    // Uses the same limit that load gives the parser, so a record too deep to be read back is
    // refused here.
    if (depth_of(record) > depth_limit(limits_.max_json_depth))
      return failure(ErrorKind::ResourceLimit, "the archive record is nested too deeply");
    text = seal(key_, record.dump());
  } catch (const codecs::EncodeError& e) {
    return failure(ErrorKind::InvalidRequest, e.what());
  } catch (const Tree::exception&) {
    return failure(ErrorKind::InvalidRequest, "the binding must be UTF-8 text");
  }
  std::uint64_t size = text.size();
  // Both sides include the 65 bytes of the seal: with max_bytes at 1000, a text of 1065 bytes
  // passes and one of 1066 does not.
  if (size > plus_seal(limits_.max_bytes ? limits_.max_bytes : kDefaultMaxBytes))
    return failure(ErrorKind::ResourceLimit, "the archive record is too large");

  {
    // The test and the reservation share one lock. With room for one more record, two saves at
    // once cannot both take it. The lock is released before the slow writing starts.
    std::lock_guard lock(totals_mutex_);
    if (limits_.max_records && record_count_ >= limits_.max_records)
      return failure(ErrorKind::ResourceLimit, "the archive holds its largest number of records");
    if (limits_.max_store_bytes && store_bytes_ + size > limits_.max_store_bytes)
      return failure(ErrorKind::ResourceLimit, "the archive is full");
    ++record_count_;
    store_bytes_ += size;
  }
  // Gives back exactly what was reserved above; the error returns below call it, or a failed save
  // would go on using up room.
  auto unreserve = [&] {
    std::lock_guard lock(totals_mutex_);
    --record_count_;
    store_bytes_ -= size;
  };

  // Written under a temporary name and renamed, so a reader sees a record
  // whole or not at all.
  std::string temp = "." + reference + ".tmp";
  Fd out(::openat(records_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    // Saved at once, since the calls that follow may change errno.
    int err = errno;
    unreserve();
    return io_failure("cannot write an archive record", err);
  }
  int err = write_all(out.get(), text);
  // Runs only after write_all has written and flushed the whole text. Both names are in the same
  // folder, so the rename switches the record in as one step.
  if (!err && ::renameat(records_fd_, temp.c_str(), records_fd_, reference.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(records_fd_, temp.c_str(), 0);
    unreserve();
    return io_failure("cannot write an archive record", err);
  }
  return reference;
}

// The checks run from the outside in: the form of the reference, the file, the seal, the format,
// and then the fields that tie the record to its place. The totals are not used, so no lock is
// taken.
std::variant<std::vector<Message>, Error> NativeArchive::load(std::string_view reference,
                                                              std::string_view binding) const {
  // Only the archive's own reference form names a file: no separators, no
  // dots, nothing absolute, so a reference cannot leave the records folder.
  if (reference.size() != kReferenceHex || !lower_hex(reference))
    return failure(ErrorKind::InvalidRequest, "not a reference of this archive");
  std::string name(reference);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below. O_NONBLOCK keeps a FIFO from
  // stalling the open, and read_all then refuses it with EINVAL.
  Fd in(::openat(records_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    int err = errno;
    if (err == ENOENT) return failure(ErrorKind::NotFound, "no archive record under this reference");
    if (err == ELOOP) return failure(ErrorKind::Permission, "the archive record is a symbolic link");
    return io_failure("cannot read an archive record", err);
  }
  std::uint64_t max_body = limits_.max_bytes ? limits_.max_bytes : kDefaultMaxBytes;
  // The same cap as in save, so lowering max_bytes later makes larger records already stored fail
  // with ResourceLimit.
  auto text = read_all(in.get(), plus_seal(max_body));
  if (auto* err = std::get_if<int>(&text)) {
    if (*err == EFBIG) return failure(ErrorKind::ResourceLimit, "the archive record is too large");
    if (*err == EINVAL) return failure(ErrorKind::Permission, "the archive record is not a regular file");
    return io_failure("cannot read an archive record", *err);
  }
  // The body is a view into text, which therefore has to live until parsing is done.
  auto body = unseal(key_, std::get<std::string>(text));
  if (!body) return failure(ErrorKind::ProtocolCorrupt, "the archive record fails verification");

  auto parsed = parse_body(*body, max_body, depth_limit(limits_.max_json_depth), "the archive record");
  if (auto* e = std::get_if<Error>(&parsed)) return std::move(*e);
  const Tree& record = std::get<Tree>(parsed);
  try {
    // A verified record copied under another name still names its own reference.
    if (record.at("reference").get<std::string>() != reference)
      return failure(ErrorKind::ProtocolCorrupt, "the archive record is stored under another reference");
    // Archives may share a key file: a verified record of another archive is
    // still not one of ours.
    if (!archive_id_.empty() && record.value("archive", std::string()) != archive_id_)
      return failure(ErrorKind::ProtocolCorrupt, "the archive record belongs to another archive");
    // The caller must give the same binding that was saved, byte for byte. It is covered by the
    // seal, so it cannot be changed in the file without the key.
    if (record.at("binding").get<std::string>() != binding)
      return failure(ErrorKind::Permission, "the archive record was saved under another binding");
    return codecs::messages_from_json(record.at("messages"));
  } catch (const codecs::DecodeError& e) {
    return failure(ErrorKind::ProtocolCorrupt, std::string("the archive record is not readable: ") + e.what());
  } catch (const Tree::exception&) {
    return failure(ErrorKind::ProtocolCorrupt, "the archive record is incomplete");
  }
}

}  // namespace ovra
