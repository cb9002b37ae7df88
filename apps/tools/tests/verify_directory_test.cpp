// `packsplit verify` on trees with a paged directory: a baked directory passes on disk and over
// HTTP, with and without packs and with an index level; each fault planted in it is exactly one
// line naming the file; several faults come in the same order on disk and over HTTP, whatever
// --jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "baked_tree_fixture.hpp"
#include "planted_directory.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/testing/static_host.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using manifest::AreaLeaf;
using manifest::DirectoryEntry;
using manifest::DirectoryPage;
using manifest::ResourceLeaf;
using test::DirectoryFiles;
using test::lines_of;
using test::packsplit;

// Both leaf predicates are handed to test::find_page, which picks the page a fault is planted in;
// the tests also use this one to filter pages directly.
bool is_resource_leaf(const DirectoryPage& page) {
  return std::holds_alternative<ResourceLeaf>(page);
}
bool is_area_leaf(const DirectoryPage& page) { return std::holds_alternative<AreaLeaf>(page); }

// Spells an entry the way the verify output does: the namespace label, a colon and the id as eight
// upper-case hex digits, padded with zeros. Label eor/portal with id 0x06000001 gives
// "eor/portal:0x06000001". A change to the tool's wording has to be followed here, since the
// expected lines are compared as whole strings.
std::string entry_key(const std::string& label, const DirectoryEntry& entry) {
  return fmt::format("{}:0x{:08X}", label, entry.file_id);
}

// Hashes the file as it stands on disk at the time of the call, so a fault calls this after it has
// damaged the file.
std::string file_sha256(const fs::path& path) {
  return manifest::sha256_hex(testing::read_file(path));
}

// An entry of `leaf` that may grow by a byte or move a byte on and still lie inside its pack.
DirectoryEntry& movable_entry(manifest::LeafEntries& leaf) {
  for (auto& names : leaf.namespaces) {
    for (auto& entry : names.entries) {
      // The optional pack is tested before it is dereferenced, since an entry without one has no
      // place in leaf.packs. The comparison is strict to leave one spare byte: offset 10 and size
      // 5 in a pack of 16 bytes end at 15, so the entry may become 6 long or start at 11 and still
      // end at 16. The returned reference points into the caller's leaf, which is how an edit
      // through it reaches the page that is written back.
      if (entry.pack && entry.offset + entry.size < leaf.packs[*entry.pack].size) return entry;
    }
  }
  throw std::runtime_error("no packed entry with a byte after it in its pack");
}

// The one line a planted fault gives: its file and, on disk, its message; over HTTP a missing
// file's message names its URL instead.
struct PlantedFault {
  std::string path;
  std::string message;
  // Set for a fault that removes a file, the one case where the disk and HTTP messages differ.
  bool missing = false;

  std::string line(const std::string& base_url) const {
    if (missing && !base_url.empty()) {
      return fmt::format("{}: HTTP status 404 from {}/{}", path, base_url, path);
    }
    return path + ": " + message;
  }
};

// A named way to damage a tree. The plant function changes the files below root and returns the
// line that verify must then print; it may also change `files`, so the caller reads a fresh
// DirectoryFiles for each plant.
struct DirectoryFault {
  const char* name;
  std::function<PlantedFault(const fs::path& root, DirectoryFiles& files)> plant;
};

// The names do more than label failures: copy_of turns them into directory names, and the test
// with several faults looks two entries up by name. They therefore have to stay distinct, and
// renaming one of those two means changing that test as well.
const std::vector<DirectoryFault>& directory_faults() {
  static const std::vector<DirectoryFault> table = {
      {"missing page",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         // The root is left as it was and still refers to the page, so the gap shows up as a
         // missing file.
         fs::remove(root / page);
         return PlantedFault{page, "missing", true};
       }},
      {"page whose digest does not match",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_area_leaf);
         testing::flip_byte(root / page, 9);
         // A page's file name begins with its digest, so the 64 hex digits after the slash are the
         // SHA-256 that the reference promises. The file keeps its name after the flip, while
         // file_sha256 below gives the digest of the damaged content.
         const std::string named = page.substr(page.find('/') + 1, 64);
         return PlantedFault{page, fmt::format("SHA-256 {} does not match {}'s {}",
                                               file_sha256(root / page), files.root_path, named)};
       }},
      {"page that does not fit its ref",
       [](auto& root, auto& files) {
         manifest::PageRef& ref = files.root.namespaces.front().pages.refs.back();
         const std::string page = manifest::directory_page_path(ref.sha256);
         // The change is made through a reference into files.root and goes to disk when the root
         // is written below. The page itself is untouched, so its digest still matches and the id
         // range alone is wrong. The last ref is chosen because no later ref follows that the
         // widened range could run into.
         ref.last += 1;
         const manifest::PageExpectation expected{manifest::DirectoryTree::resource, 0,
                                                  files.root.namespaces.front().label, ref};
         const std::string root_path = test::write_directory_root(root, files.root);
         // The expected text comes from the library's own check, run on the same page with the
         // widened ref, so this case tests that verify reports the error under the right file and
         // not how the error is worded.
         auto fits = manifest::check_page_fits(files.pages.at(page), expected);
         return PlantedFault{page, fits ? "fits" : fits.error()};
       }},
      {"root that does not decode",
       [](auto& root, auto& files) {
         // The root is encoded first and damaged as bytes, then written by the helper that takes
         // raw bytes. The same bytes are decoded again for the expected message, which keeps the
         // test independent of the decoder's wording.
         auto bytes = manifest::encode_directory_root(files.root);
         bytes.at(4) = 9;  // the version
         const std::string path = test::write_directory_root_bytes(root, bytes);
         return PlantedFault{path, "not a readable directory root: " +
                                       manifest::decode_directory_root(bytes).error()};
       }},
      {"root over its bound",
       [](auto& root, auto&) {
         auto document = nlohmann::ordered_json::parse(testing::read_text(root / "manifest.json"));
         // The smallest value that breaks the bound: with the limit of 16384 quoted in the
         // message, 16385 is written. The root file is not changed, so the line names
         // manifest.json, where the size is stated. The ordered JSON type keeps the other keys in
         // their places.
         document["directory"]["size"] = manifest::DIRECTORY_ROOT_MAX_BYTES + 1;
         testing::write_file(root / "manifest.json", document.dump(2) + "\n");
         return PlantedFault{"manifest.json",
                             "directory.size is not an unsigned number up to 16384"};
       }},
      {"root without a namespace's tree",
       [](auto& root, auto& files) {
         // Copied, not referenced, because pop_back destroys the namespace that holds the label.
         const std::string label = files.root.namespaces.back().label;
         files.root.namespaces.pop_back();
         const std::string path = test::write_directory_root(root, files.root);
         return PlantedFault{
             path,
             fmt::format("has no tree for namespace \"{}\", which manifest.json lists", label)};
       }},
      {"entry whose digest disagrees with the catalog",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         // A copy of the decoded leaf, edited in memory. Pages are named by their digest, so the
         // edited leaf gets another path; replace_page returns it, and the expected line has to
         // use that path and not `page`.
         auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
         auto& names = leaf.entries.namespaces.front();
         DirectoryEntry& entry = names.entries.at(names.entries.size() / 2);
         // Taken before the edit, as this is the digest the catalog still lists. The XOR then
         // flips the lowest bit of the last byte, so the two hex strings differ in their final
         // digit alone, for example a 4 that becomes a 5.
         const std::string listed = manifest::hex_encode_16(entry.digest);
         entry.digest[15] ^= 1;
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{path, fmt::format("entry {} has the digest {}, the catalog lists {}",
                                               entry_key(names.label, entry),
                                               manifest::hex_encode_16(entry.digest), listed)};
       }},
      {"area leaf entry whose size disagrees with the catalog",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_area_leaf);
         auto leaf = std::get<AreaLeaf>(files.pages.at(page));
         // The entry needs a spare byte behind it in its pack, or growing it would push its end
         // past the pack and give another fault than the one meant here.
         DirectoryEntry& entry = movable_entry(leaf.entries);
         const std::string label = leaf.entries.namespaces.front().label;
         entry.size += 1;
         // movable_entry returns the entry without its namespace, and an area leaf may hold
         // several. The search compares addresses, not ids, to find the label that belongs to this
         // very entry.
         const std::string key = [&] {
           for (const auto& names : leaf.entries.namespaces) {
             for (const auto& e : names.entries) {
               if (&e == &entry) return entry_key(names.label, e);
             }
           }
           return label;
         }();
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{path, fmt::format("entry {} is {} bytes, the catalog lists {}", key,
                                               entry.size, entry.size - 1)};
       }},
      {"entry packed at another offset",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
         DirectoryEntry& entry = movable_entry(leaf.entries);
         const std::string pack = manifest::pack_path(leaf.entries.packs[*entry.pack].sha256);
         // The pack stays the same and the start moves by one: an entry at offset 40 is now listed
         // at 41, and the message sets 41 against the 40 of the pack index. Hence the same pack
         // path appears twice in the expected line.
         entry.offset += 1;
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{
             path, fmt::format("entry {} lies in {} at offset {}, but the pack index places its "
                               "content in {} at offset {}",
                               entry_key(leaf.entries.namespaces.front().label, entry), pack,
                               entry.offset, pack, entry.offset - 1)};
       }},
      {"leaf listing a pack with another size",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
         manifest::PackRecord& pack = leaf.entries.packs.front();
         // Grown, not shrunk: all entries of the leaf still lie inside the larger pack, whereas
         // one byte less could cut off an entry that ends at the pack's end.
         pack.size += 1;
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{
             path, fmt::format("lists {} as {} bytes, the pack index gives {}",
                               manifest::pack_path(pack.sha256), pack.size, pack.size - 1)};
       }},
      {"entry no catalog lists",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
         auto& entries = leaf.entries.namespaces.front().entries;
         // Finds the first two neighbours with a free id between them. With ids 5, 6 and 9 it
         // stops at 6, and the new entry gets 7 and goes in before 9, so the ids stay in ascending
         // order. This relies on the chosen leaf having such a gap.
         const auto gap = std::adjacent_find(entries.begin(), entries.end(), [](auto& a, auto& b) {
           return b.file_id - a.file_id > 1;
         });
         // Copies the neighbour whole, so that its digest, size and place are plausible and the id
         // is the one thing wrong. The copy also serves the message below, because the insert may
         // invalidate `gap`.
         DirectoryEntry added = *gap;
         added.file_id += 1;
         entries.insert(gap + 1, added);
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{path,
                             fmt::format("entry {} is a resource no catalog lists",
                                         entry_key(leaf.entries.namespaces.front().label, added))};
       }},
      {"resource missing from its tree",
       [](auto& root, auto& files) {
         const std::string page = test::find_page(files, is_resource_leaf);
         auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
         const std::string label = leaf.entries.namespaces.front().label;
         auto& entries = leaf.entries.namespaces.front().entries;
         // An inner entry whose pack another entry shares, so that the leaf still decodes.
         const auto removed = std::find_if(entries.begin() + 1, entries.end() - 1, [&](auto& e) {
           return std::count_if(entries.begin(), entries.end(),
                                [&](auto& other) { return other.pack == e.pack; }) > 1;
         });
         // Built before the erase, which invalidates the iterator.
         const std::string key = entry_key(label, *removed);
         entries.erase(removed);
         const std::string path = test::replace_page(root, files, page, leaf);
         return PlantedFault{
             path, fmt::format("lacks {}, which {} lists", key, manifest::catalog_path(label))};
       }},
  };
  return table;
}

// Adds up the files directly inside the directory folder without descending, as pages and root lie
// side by side there.
std::uint64_t directory_bytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(root / manifest::DIRECTORY_DIR)) {
    bytes += entry.file_size();
  }
  return bytes;
}

// Bakes its trees once for the whole suite, since baking is the costly part. Those trees are
// shared, so a test that damages one must work on a copy_of it in scratch_.
class VerifyDirectory : public ::testing::Test {
 protected:
  // All three trees come from the same generated world, so their differences stem from the options
  // alone: "plain" has no directory, "listed" adds one, and "packed" adds a directory and packs.
  // The world must be generated before the first bake reads it.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::generate_small_world(dir_->path());
    test::bake_world(dir_->path(), *dir_ / "plain", 2);
    test::bake_world(dir_->path(), *dir_ / "listed", 2, {"--directory"});
    test::bake_world(dir_->path(), *dir_ / "packed", 2, {"--directory", "--packs"});
  }
  static void TearDownTestSuite() { delete dir_; }

  // Without nginx a developer's run skips the HTTP half, but with CI set in the environment the
  // test also fails, so that the gap can't go unnoticed there. ADD_FAILURE does not stop the test;
  // the caller decides what to do with the false.
  bool have_nginx() const {
    if (testing::StaticHost::available()) return true;
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "nginx is not installed (scripts/setup.sh)";
    return false;
  }

  // A copy of the tree `from` for a test to damage.
  fs::path copy_of(const std::string& from, std::string name) {
    std::replace(name.begin(), name.end(), ' ', '-');  // the web server's root allows no blanks
    // Apostrophes go as well, so "root without a namespace's tree" ends up as
    // "root-without-a-namespaces-tree".
    name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
    const fs::path copy = scratch_ / name;
    test::copy_tree(*dir_ / from, copy);
    return copy;
  }

  static void expect_one_line(const testing::ProcessResult& run, const std::string& line,
                              const char* fault) {
    EXPECT_EQ(run.status, 1) << fault << "\n" << run.out << run.err;
    const auto lines = lines_of(run.out);
    // Two lines are meant: the problem and the summary. The check is fatal because the lines are
    // indexed next, but it leaves just this helper; the calling test goes on to its next fault.
    ASSERT_EQ(lines.size(), 2u) << fault << "\n" << run.out;
    EXPECT_EQ(lines[0], line) << fault;
    EXPECT_TRUE(lines[1].ends_with("; 1 problem found")) << fault << "\n" << run.out;
  }

  // A static pointer, as the suite's set-up and tear-down are static, whereas scratch_ is made
  // anew for each test.
  static testing::TempDir* dir_;
  testing::TempDir scratch_;
};
testing::TempDir* VerifyDirectory::dir_ = nullptr;

TEST_F(VerifyDirectory, BakedDirectoryPassesReadingTheRootAndEveryPageOnce) {
  const auto plain = packsplit({"verify", (*dir_ / "plain").string()});
  // The plain tree is the baseline: what the other two trees read beyond it must be accounted for
  // exactly by their extra files.
  const test::VerifySummary without = test::verify_summary(plain.out);
  for (const char* name : {"listed", "packed"}) {
    const fs::path root = *dir_ / name;
    const auto run = packsplit({"verify", root.string()});
    ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
    const test::VerifySummary with = test::verify_summary(run.out);
    const auto files = test::read_directory_files(root);
    // One more file for the root, plus one for each page. If the plain run reads 20 files and the
    // directory has 5 pages, 26 are expected, so a page read twice or left out shows in the count.
    std::uint64_t expected_files = without.files + 1 + files.pages.size();
    // manifest.json is already part of the baseline but differs in size between the trees, so just
    // the difference between the two manifests is added.
    std::uint64_t expected_bytes = without.bytes + directory_bytes(root) +
                                   fs::file_size(root / "manifest.json") -
                                   fs::file_size(*dir_ / "plain/manifest.json");
    if (std::string(name) == "packed") {
      auto source = manifest::open_directory_source(root.string());
      const auto tree = manifest::load_tree(*source);
      const auto index = manifest::load_pack_index(*source, *tree.packs);
      ASSERT_TRUE(index) << index.error();
      // The pack index is one file and each pack another, on top of all that the plain tree
      // counts.
      expected_files += 1 + index->packs.size();
      expected_bytes += tree.packs->size;
      for (const auto& pack : index->packs) expected_bytes += pack.size;
    }
    // Every file of directory/ is reachable: the bake writes nothing else there.
    EXPECT_EQ(with.files, expected_files) << name;
    EXPECT_EQ(with.bytes, expected_bytes) << name;
  }
}

TEST_F(VerifyDirectory, BakedDirectoryPassesOverHttpReadingEachFileOnce) {
  if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
  testing::StaticHost host(*dir_ / "packed");
  const auto run =
      packsplit({"verify", "--jobs", "4", fmt::format("http://127.0.0.1:{}", host.port())});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Counts identical request strings, status included. The number of distinct strings, the 200
  // ending and the count of 1 together show that the root and each page were fetched once; no one
  // of these checks would do alone.
  std::map<std::string, int> directory_requests;
  for (const std::string& request : host.requests()) {
    if (request.find("/directory/") != std::string::npos) ++directory_requests[request];
  }
  const auto files = test::read_directory_files(*dir_ / "packed");
  EXPECT_EQ(directory_requests.size(), 1 + files.pages.size());
  for (const auto& [request, count] : directory_requests) {
    EXPECT_TRUE(request.ends_with(" 200")) << request;
    EXPECT_EQ(count, 1) << request;
  }
}

TEST_F(VerifyDirectory, EachPlantedFaultIsOneLineOnDiskAndOverHttp) {
  const bool http = have_nginx();
  for (const DirectoryFault& fault : directory_faults()) {
    const fs::path root = copy_of("packed", fault.name);
    // Read again for each copy, because the plant functions edit this object along with the files.
    DirectoryFiles files = test::read_directory_files(root);
    const PlantedFault planted = fault.plant(root, files);
    expect_one_line(packsplit({"verify", root.string()}), planted.line(""), fault.name);
    // Without nginx the disk half still runs for the remaining faults.
    if (!http) continue;
    testing::StaticHost host(root);
    const std::string url = fmt::format("http://127.0.0.1:{}", host.port());
    expect_one_line(packsplit({"verify", "--jobs", "4", url}), planted.line(url), fault.name);
  }
}

// In a tree without packs every entry names its shard: one that names a pack is a fault.
TEST_F(VerifyDirectory, EntryNamingAPackInATreeWithoutPacksIsOneLine) {
  const fs::path root = copy_of("listed", "packed-entry-without-packs");
  DirectoryFiles files = test::read_directory_files(root);
  const std::string page = test::find_page(files, is_resource_leaf);
  auto leaf = std::get<ResourceLeaf>(files.pages.at(page));
  DirectoryEntry& entry = leaf.entries.namespaces.front().entries.front();
  // The made-up pack is exactly as long as the entry, which fills it from offset 0, so the entry
  // fits and the leaf still decodes. The digest can be any value, as it serves just to name the
  // pack in the expected line.
  manifest::PackRecord pack{{}, entry.size};
  pack.sha256.fill(0xAB);
  leaf.entries.packs.push_back(pack);
  // The index into leaf.entries.packs, where the record just added is the first one in a tree
  // baked without packs.
  entry.pack = 0;
  const std::string path = test::replace_page(root, files, page, leaf);
  expect_one_line(packsplit({"verify", root.string()}),
                  fmt::format("{}: entry {} lies in {} at offset 0, but the manifest names no pack "
                              "index",
                              path, entry_key(leaf.entries.namespaces.front().label, entry),
                              manifest::pack_path(pack.sha256)),
                  "packed entry without packs");
}

// A resource whose id no ref of its tree holds is named where the lookup ends: at the root.
TEST_F(VerifyDirectory, AResourceNoRefHoldsIsNamedWhereTheLookupEnds) {
  const std::vector<test::ArchiveResource> listed = {{"eor/portal", 0x06000001, "one"},
                                                     {"eor/portal", 0x06000002, "two"}};
  std::vector<test::ArchiveResource> more = listed;
  // Far above the two other ids, so the last ref, which ends at 0x06000002, does not reach it.
  more.push_back({"eor/portal", 0x7FFFFFFF, "beyond"});
  test::bake_archive(listed, scratch_ / "listed", {"--directory"});
  test::bake_archive(more, scratch_ / "more");
  // The tree with one more resource, given the directory of the tree without it.
  const fs::path root = scratch_ / "more/out";
  fs::copy(scratch_ / "listed/out/directory", root / "directory");
  const DirectoryFiles files = test::read_directory_files(scratch_ / "listed/out");
  // "more" was baked without --directory, so copying the files is not enough; the root is written
  // again with the helper that the other tests use after changing a root.
  test::write_directory_root(root, files.root);
  expect_one_line(packsplit({"verify", root.string()}),
                  files.root_path +
                      ": no page of the eor/portal tree holds 0x7FFFFFFF, which "
                      "manifest/eor-portal.bin lists",
                  "resource beyond every ref");
}

// An index level added above a namespace's leaves: the tree still passes, the index page counts as
// one more file, and a leaf missing below it is one line, its resources not reported again.
TEST_F(VerifyDirectory, PagesBelowAnIndexPageAreChecked) {
  const fs::path root = copy_of("packed", "index-level");
  DirectoryFiles files = test::read_directory_files(root);
  manifest::NamespaceTree& tree = files.root.namespaces.front();
  // Depth 1 means the root's refs lead straight to the leaves, which is what makes them usable as
  // the refs of the new index page.
  ASSERT_EQ(tree.pages.depth, 1);
  const manifest::IndexPage index{manifest::DirectoryTree::resource, 1, tree.label,
                                  tree.pages.refs};
  const auto bytes = manifest::encode_directory_page(index);
  const auto digest = manifest::sha256(bytes);
  testing::write_file(root / manifest::directory_page_path(digest), bytes);
  // Worked out now, because the assignment below replaces the refs this path is read from.
  const std::string leaf = manifest::directory_page_path(tree.pages.refs.front().sha256);
  // One ref now stands for all the old ones, from the first id of the first to the last id of the
  // last: refs for 1 to 5 and 6 to 9 become a single ref for 1 to 9. Its size and digest are those
  // of the encoded index page, and the depth rises to 2 to match.
  tree.pages = {
      2, {{tree.pages.refs.front().first, tree.pages.refs.back().last, bytes.size(), digest}}};
  test::write_directory_root(root, files.root);

  const auto clean = packsplit({"verify", root.string()});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(test::verify_summary(clean.out).files,
            test::verify_summary(packsplit({"verify", (*dir_ / "packed").string()}).out).files + 1);
  // Removed after the run that must pass, so the one line that follows can be put down to this
  // leaf alone.
  fs::remove(root / leaf);
  expect_one_line(packsplit({"verify", root.string()}), leaf + ": missing", "leaf below an index");
}

// Faults of every stage at once: the root's, then the pages' level by level, then the entries',
// then the missing resources, whatever order the transfers end in.
TEST_F(VerifyDirectory, SeveralFaultsComeInOneOrderOnDiskAndOverHttpWhateverTheJobs) {
  const fs::path root = copy_of("packed", "several-faults");
  const auto& faults = directory_faults();
  const auto planted = [&](const char* name) {
    const auto it = std::find_if(faults.begin(), faults.end(), [&](const DirectoryFault& f) {
      return f.name == std::string(name);
    });
    // Read afresh for each fault, since the one before has replaced a page and with it the root;
    // planting from an old state would undo that change.
    DirectoryFiles files = test::read_directory_files(root);
    return it->plant(root, files);
  };
  // Planted so that no later fault rewrites the file of an earlier one: the missing resource's leaf
  // and the area leaf are other pages than the missing one.
  const PlantedFault lacking = planted("resource missing from its tree");
  const PlantedFault area = planted("area leaf entry whose size disagrees with the catalog");
  DirectoryFiles files = test::read_directory_files(root);
  const std::string gone = [&] {
    for (const auto& [path, page] : files.pages) {
      // Looks for a resource leaf other than the one that lacks an entry, so at least two resource
      // leaves are needed; the assertion below guards that.
      if (is_resource_leaf(page) && path != lacking.path) return path;
    }
    return std::string();
  }();
  ASSERT_FALSE(gone.empty());
  fs::remove(root / gone);

  const auto disk = packsplit({"verify", root.string()});
  const auto lines = lines_of(disk.out);
  ASSERT_EQ(lines.size(), 4u) << disk.out;
  // The order differs from the order of planting: the missing page was planted last but is
  // reported first, ahead of the wrong entry and the missing resource.
  EXPECT_EQ(lines[0], gone + ": missing");
  EXPECT_EQ(lines[1], area.line(""));
  EXPECT_EQ(lines[2], lacking.line(""));
  // Compares the tail from the semicolon on, leaving out the totals before it.
  EXPECT_EQ(lines[3].substr(lines[3].find(';')), "; 3 problems found");
  if (!have_nginx()) return;
  testing::StaticHost host(root);
  const std::string url = fmt::format("http://127.0.0.1:{}", host.port());
  // The run with a single job sets the reference, and the runs with 4 and 32 jobs must print the
  // same output to the byte, summary included.
  const auto one = packsplit({"verify", "--jobs", "1", url});
  EXPECT_EQ(lines_of(one.out).at(0),
            fmt::format("{}: HTTP status 404 from {}/{}", gone, url, gone));
  for (const char* jobs : {"4", "32"}) {
    EXPECT_EQ(packsplit({"verify", "--jobs", jobs, url}).out, one.out) << jobs;
  }
  // Over HTTP the links are fetched too: the summary differs, the problems do not.
  const auto over_http = lines_of(one.out);
  ASSERT_EQ(over_http.size(), lines.size()) << one.out;
  // Drops the first line, whose wording for a missing file differs over HTTP and was checked
  // above, and the summary at the end. That leaves the area entry and the missing resource, which
  // must read the same both ways.
  EXPECT_EQ(std::vector(over_http.begin() + 1, over_http.end() - 1),
            std::vector(lines.begin() + 1, lines.end() - 1));
}

}  // namespace
}  // namespace wendlecrow::tools
