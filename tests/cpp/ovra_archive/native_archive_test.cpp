/*
 * Drives the on-disk message archive through its public calls: provision creates it, open attaches
 * a further handle, save returns a reference and load takes that reference back. The fixture gives
 * each test a fresh folder, in which the archive and its key file lie side by side. Results are
 * variants with the value at index 0 and the Error at index 1, so a test checks the index or,
 * through kind_of, the kind of the error. Some tests change the files under "records" directly,
 * behind the handle's back, to see what load makes of them.
 */
#include "sdk/archive/native_archive.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace native_archive_test {

namespace fs = std::filesystem;
using ovra::ArchiveDescriptor;
using ovra::ErrorKind;
using ovra::NativeArchive;

namespace {

struct ArchiveTest : ::testing::Test {
  fs::path root;
  ArchiveDescriptor descriptor{"openai.chat", "demo", 3};

  void SetUp() override {
    // The process id and the test's name keep runs in parallel out of each other's folders;
    // clearing the path first removes what an earlier run with the same id may have left.
    root = fs::temp_directory_path() / ("ovra-archive-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  std::string dir() const { return (root / "archive").string(); }
  std::string key() const { return (root / "archive.key").string(); }

  std::shared_ptr<NativeArchive> provision(ovra::NativeArchiveLimits limits = {}) {
    auto r = NativeArchive::provision(dir(), key(), "tenant-a", descriptor, limits);
    // The streamed part is evaluated only when the expectation fails, so reading the Error here
    // does not throw on success. After a failure the std::get<0> below throws, which ends the
    // test.
    EXPECT_EQ(r.index(), 0u) << std::get<ovra::Error>(r).safe_message;
    return std::get<0>(r);
  }
};

std::vector<ovra::Message> conversation(const std::string& text) {
  ovra::Message m;
  m.id = "m1";
  m.role = ovra::Role::User;
  m.parts.push_back(ovra::Text{text});
  return {m};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws when the result holds a value, so a call that should be refused but succeeds still fails
// the test.
ErrorKind kind_of(const auto& result) { return std::get<ovra::Error>(result).kind; }

TEST_F(ArchiveTest, SavedMessagesLoadBackInAnotherHandle) {
  auto archive = provision();
  auto ref = archive->save(conversation("hello"), "thread-1");
  ASSERT_EQ(ref.index(), 0u);
  auto reopened = NativeArchive::open(dir(), key(), "tenant-a", descriptor, {});
  ASSERT_EQ(reopened.index(), 0u);
  auto loaded = std::get<0>(reopened)->load(std::get<0>(ref), "thread-1");
  ASSERT_EQ(loaded.index(), 0u);
  auto& messages = std::get<0>(loaded);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<ovra::Text>(messages[0].parts[0]).value, "hello");
  // The reference is right but the binding is not: a record loads only under the binding it was
  // saved with.
  EXPECT_EQ(kind_of(archive->load(std::get<0>(ref), "thread-2")), ErrorKind::Permission);
}

TEST_F(ArchiveTest, ProvisionTwiceAndOpenWithWrongScopeOrKeyAreRefused) {
  provision();
  EXPECT_EQ(kind_of(NativeArchive::provision(dir(), key(), "tenant-a", descriptor, {})), ErrorKind::InvalidRequest);
  EXPECT_EQ(kind_of(NativeArchive::open(dir(), key(), "tenant-b", descriptor, {})), ErrorKind::Permission);
  ArchiveDescriptor other{"openai.chat", "other", 3};
  EXPECT_EQ(kind_of(NativeArchive::open(dir(), key(), "tenant-a", other, {})), ErrorKind::InvalidConfig);
  // This key file has content of its own, so the file is found and read, and the mismatch surfaces
  // as corruption; a wrong tenant gives Permission and a wrong descriptor InvalidConfig.
  std::ofstream((root / "other.key").string()) << std::string(64, 'a') << "\n";
  EXPECT_EQ(kind_of(NativeArchive::open(dir(), (root / "other.key").string(), "tenant-a", descriptor, {})),
            ErrorKind::ProtocolCorrupt);
  EXPECT_EQ(kind_of(NativeArchive::open((root / "none").string(), key(), "tenant-a", descriptor, {})),
            ErrorKind::InvalidConfig);
  EXPECT_EQ(fs::status(key()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ArchiveTest, MatchesOnlyTheSameRevision) {
  auto archive = provision();
  EXPECT_TRUE(archive->matches_descriptor(descriptor));
  EXPECT_FALSE(archive->matches_descriptor({"openai.chat", "demo", 4}));
  // Opening with revision 4 an archive provisioned at revision 3 succeeds, and the handle still
  // matches revision 3.
  auto newer = NativeArchive::open(dir(), key(), "tenant-a", {"openai.chat", "demo", 4}, {});
  ASSERT_EQ(newer.index(), 0u);
  EXPECT_TRUE(std::get<0>(newer)->matches_descriptor(descriptor));
}

TEST_F(ArchiveTest, EveryChangedByteIsDetected) {
  auto archive = provision();
  std::string ref = std::get<0>(archive->save(conversation("tamper me"), ""));
  fs::path file = fs::path(dir()) / "records" / ref;
  const std::string original = read_file(file);
  // Takes one byte in seven (0, 7, 14 and so on) and flips its lowest bit, each time from the
  // undamaged copy, so exactly one bit differs per load.
  for (std::size_t i = 0; i < original.size(); i += 7) {
    std::string changed = original;
    changed[i] ^= 0x01;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before load reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    auto r = archive->load(ref, "");
    ASSERT_EQ(r.index(), 1u) << "byte " << i;
    EXPECT_EQ(std::get<1>(r).kind, ErrorKind::ProtocolCorrupt);
  }
}

TEST_F(ArchiveTest, RecordCopiedUnderAnotherReferenceIsRefused) {
  auto archive = provision();
  std::string a = std::get<0>(archive->save(conversation("a"), ""));
  std::string b = std::get<0>(archive->save(conversation("b"), ""));
  // The copied bytes are a valid record, just under the wrong name; the refusal shows that a
  // record is tied to its own reference.
  fs::copy_file(fs::path(dir()) / "records" / a, fs::path(dir()) / "records" / b, fs::copy_options::overwrite_existing);
  EXPECT_EQ(kind_of(archive->load(b, "")), ErrorKind::ProtocolCorrupt);
}

TEST_F(ArchiveTest, ReferencesOutsideTheArchiveFormAreRefused) {
  auto archive = provision();
  // Bait for the first reference below: from archive/records, "../../secret" leads to this file.
  std::ofstream(root / "secret") << "outside";
  for (std::string bad : std::vector<std::string>{"../../secret", "/etc/passwd", "..", "", "records/x",
                                                  "0123456789abcdef0123456789ABCDEF", std::string(32, '.')})
    EXPECT_EQ(kind_of(archive->load(bad, "")), ErrorKind::InvalidRequest) << bad;
  // A symbolic link planted in the records folder is not followed.
  std::string planted(32, 'b');
  // 32 times 'b' has the accepted form, so this load gets past the check of the form and fails at
  // the link itself; the 'c' reference below gets as far and finds no file.
  fs::create_symlink(root / "secret", fs::path(dir()) / "records" / planted);
  EXPECT_EQ(kind_of(archive->load(planted, "")), ErrorKind::Permission);
  EXPECT_EQ(kind_of(archive->load(std::string(32, 'c'), "")), ErrorKind::NotFound);
}

TEST_F(ArchiveTest, LimitsAreEnforced) {
  ovra::NativeArchiveLimits limits;
  limits.max_messages = 1;
  limits.max_records = 2;
  auto archive = provision(limits);
  auto two = conversation("x");
  two.push_back(two[0]);
  // The refused save must not use up a record: both saves after it still fit within max_records.
  EXPECT_EQ(kind_of(archive->save(two, "")), ErrorKind::ResourceLimit);
  EXPECT_EQ(archive->save(conversation("1"), "").index(), 0u);
  EXPECT_EQ(archive->save(conversation("2"), "").index(), 0u);
  EXPECT_EQ(kind_of(archive->save(conversation("3"), "")), ErrorKind::ResourceLimit);
  // The count survives reopening.
  auto reopened = NativeArchive::open(dir(), key(), "tenant-a", descriptor, limits);
  EXPECT_EQ(kind_of(std::get<0>(reopened)->save(conversation("3"), "")), ErrorKind::ResourceLimit);
}

TEST_F(ArchiveTest, BindingThatIsNotUtf8IsRefused) {
  auto archive = provision();
  EXPECT_EQ(kind_of(archive->save(conversation("x"), "\xff")), ErrorKind::InvalidRequest);
}

TEST_F(ArchiveTest, ConcurrentSavesAndLoads) {
  auto archive = provision();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        auto ref = archive->save(conversation(text), "b");
        // Leaving early lowers the count, so a failed save shows up in the total below: 8 threads
        // times 20 rounds make 160.
        if (ref.index() != 0) return;
        auto back = archive->load(std::get<0>(ref), "b");
        if (back.index() == 0 && std::get<ovra::Text>(std::get<0>(back)[0].parts[0]).value == text) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace native_archive_test
