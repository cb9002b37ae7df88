// The report page. Written as one string: every text from a tree goes through escape_html, every
// number is formatted here, and nothing refers to anything outside the file. Without script the
// treemap and histogram still show their details as SVG titles (tooltips); the script adds a
// details line for the treemap cell hovered, focused or clicked.
#include "wendlecrow/tools/report/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/tools/report/data.hpp"
#include "wendlecrow/tools/report/treemap.hpp"

namespace wendlecrow::tools::report {
namespace {

using manifest::TreeResource;
using Out = std::back_insert_iterator<std::string>;

constexpr double kMapWidth = 960, kMapHeight = 540;
constexpr std::size_t kMapNamespaces = 40;  // the treemap draws the largest namespaces
// Height of the tallest histogram bar; the drawing adds 40 units around it for the margin and the
// labels.
constexpr double kBarArea = 200;

// Passed to fmt as an argument and not as a format string, so the CSS braces need no doubling. The
// selectors depend on the ids and class names written by Page's methods.
constexpr const char* kStyle = R"(
body{font:14px/1.45 system-ui,sans-serif;margin:0 auto;max-width:1000px;padding:1em;color:#1d2330}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccd}
code{font-family:ui-monospace,monospace;font-size:.95em;word-break:break-all}
table{border-collapse:collapse;margin:.5em 0}th,td{padding:.15em .6em;text-align:left}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}tr:nth-child(even){background:#f3f4f8}
.figures{display:flex;flex-wrap:wrap;gap:.6em}.figure{border:1px solid #ccd;padding:.4em .8em}
.figure b{display:block;font-size:1.2em}svg{display:block;max-width:100%;height:auto}
#treemap .cell{stroke:#fff;stroke-width:.5}#treemap .cell:hover,#treemap .cell:focus{stroke:#000;stroke-width:2}
#treemap .ns{fill:none;stroke:#1d2330;stroke-width:1.5}#treemap text{font-size:12px;pointer-events:none}
#cell-info{min-height:1.5em;font-family:ui-monospace,monospace}
#histogram rect{fill:#4a78c2}#histogram text{font-size:10px}.plus{color:#17722f}.minus{color:#a1261b}
.legend span{display:inline-block;margin-right:1em}.legend i{display:inline-block;width:.9em;height:.9em;margin-right:.3em;vertical-align:middle}
)";

// One set of listeners on the svg serves all cells: events bubble up and closest() finds the cell.
// It uses focusin because focus does not bubble. Pointing at something that is not a cell leaves
// the last details showing.
constexpr const char* kScript = R"(
(function () {
  var map = document.getElementById('treemap');
  var info = document.getElementById('cell-info');
  if (!map || !info) return;
  function show(event) {
    var cell = event.target.closest ? event.target.closest('.cell') : null;
    if (!cell) return;
    var d = cell.dataset;
    info.textContent = d.namespace + ' / ' + d.kind + ' / ' + d.resource + ': ' + d.human +
      ' (' + d.size + ' bytes)';
  }
  map.addEventListener('mouseover', show);
  map.addEventListener('focusin', show);
  map.addEventListener('click', show);
})();
)";

constexpr const char* kPalette[] = {
    "#4a78c2", "#e0803a", "#3f9e5a", "#c8484d", "#8a63b8", "#9c6b4e", "#d46fb0", "#7f7f7f",
    "#b5b23a", "#2fa8b8", "#5c4aa0", "#7ab04a", "#1f4e79", "#e6b800", "#6b8e23", "#b03060"};

// A comma goes before each digit that has a multiple of three digits from it to the end. For
// 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A whole of zero gives a dash, which keeps an empty tree from dividing by zero.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? "–"
                    : fmt::format("{:.1f}%",
                                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// The larger value is put first because unsigned subtraction would wrap: 5 against 8 gives −3, and
// equal values give +0.
std::string signed_delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? "+" + grouped(now - before) : "−" + grouped(before - now);
}

std::string id_text(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

std::string kind_of_key(std::string_view label, std::uint32_t id) {
  return kind_name(kind_of(is_cell_namespace(label), id));
}

// One row of the summary table: the value for the tree, and with a base its value and the
// difference.
struct SummaryRow {
  const char* label;
  // A plain function pointer, so the lambdas in the table below cannot capture anything.
  std::uint64_t (*value)(const TreeSummary&);
  // Whether the value is a byte count, which makes amount() add the human-readable size after it.
  bool bytes;
};

// The namespaces row spells out its return type because size() returns std::size_t, which need not
// be the same type as std::uint64_t, and a lambda converts only to a pointer with exactly its own
// return type.
const SummaryRow kSummaryRows[] = {
    {"resources", [](const TreeSummary& s) { return s.resources.count; }, false},
    {"resource bytes", [](const TreeSummary& s) { return s.resources.bytes; }, true},
    {"distinct contents (shards)", [](const TreeSummary& s) { return s.contents.count; }, false},
    {"distinct bytes", [](const TreeSummary& s) { return s.contents.bytes; }, true},
    {"bytes in duplicates",
     [](const TreeSummary& s) { return s.resources.bytes - s.contents.bytes; }, true},
    {"namespaces", [](const TreeSummary& s) -> std::uint64_t { return s.namespaces.size(); },
     false},
    {"boot pack file", [](const TreeSummary& s) { return s.boot.file_size; }, true},
    {"boot pack resources", [](const TreeSummary& s) { return s.boot.resources.count; }, false},
    {"boot pack resource bytes", [](const TreeSummary& s) { return s.boot.resources.bytes; }, true},
};

// Builds the page by appending to html_, either directly or through out_, so the order of calls is
// the order of the markup. One instance renders one report: render() moves the string out.
class Page {
 public:
  explicit Page(const Report& report) : r_(report), out_(std::back_inserter(html_)) {
    // Kinds get the palette's colours in the order the legend lists them, so that few kinds
    // never share one.
    for (const NamespaceStats& ns : r_.tree.namespaces) {
      // The first pass only collects the distinct kinds; colours are given out afterwards, when
      // the map has them all in code order.
      for (const KindStats& kind : ns.kinds) colors_.emplace(kind.kind, "");
    }
    std::size_t next = 0;
    // Colours repeat once the palette runs out: with 16 colours, the 17th kind shares the first
    // one's.
    for (auto& [kind, color] : colors_) color = kPalette[next++ % std::size(kPalette)];
  }

  std::string render() && {
    head();
    summary();
    bytes_section();
    // Without a delta the whole section is left out, not shown empty.
    if (r_.delta) changes_section();
    boot_section();
    // The JSON goes through script_safe_json and not escape_html, because browsers do not decode
    // entities inside a script element and the data would no longer match. The type attribute
    // keeps it from being run as script.
    fmt::format_to(out_, "<script type=\"application/json\" id=\"report-data\">{}</script>\n",
                   script_safe_json(report_data(r_)));
    fmt::format_to(out_, "<script>{}</script>\n</body>\n</html>\n", kScript);
    return std::move(html_);
  }

 private:
  void text(std::string_view s) { html_ += escape_html(s); }

  void head() {
    fmt::format_to(out_,
                   "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                   "<title>packsplit report: {}</title>\n<style>{}</style>\n</head>\n<body>\n",
                   escape_html(r_.tree.location), kStyle);
    // The opening paragraph is put together in pieces: this leaves a parenthesis open for the
    // optional bake time, and the paragraph itself is closed only after the part about the base.
    fmt::format_to(out_, "<h1>Release report</h1>\n<p>Bake <code>{}</code> (manifest version {}",
                   escape_html(r_.tree.location), r_.tree.version);
    if (!r_.tree.generated_at.empty()) {
      fmt::format_to(out_, ", baked {}", escape_html(r_.tree.generated_at));
    }
    html_ += ")";
    if (r_.base) {
      fmt::format_to(out_, " compared with <code>{}</code> (manifest version {}",
                     escape_html(r_.base->location), r_.base->version);
      if (!r_.base->generated_at.empty()) {
        fmt::format_to(out_, ", baked {}", escape_html(r_.base->generated_at));
      }
      html_ += ")";
    }
    fmt::format_to(out_, ". Report made {}.</p>\n", escape_html(r_.generated));
  }

  void summary() {
    html_ +=
        "<h2 id=\"summary\">Summary</h2>\n<table><tr><th></th><th class=\"n\">this release</th>";
    // The same test guards the base cells in the rows below; the two must agree or the columns no
    // longer line up.
    if (r_.base) html_ += "<th class=\"n\">base</th><th class=\"n\">difference</th>";
    html_ += "</tr>\n";
    for (const SummaryRow& row : kSummaryRows) {
      const std::uint64_t now = row.value(r_.tree);
      fmt::format_to(out_, "<tr><td>{}</td><td class=\"n\">{}</td>", row.label,
                     amount(now, row.bytes));
      if (r_.base) {
        const std::uint64_t before = row.value(*r_.base);
        fmt::format_to(out_, "<td class=\"n\">{}</td><td class=\"n\">{}</td>",
                       amount(before, row.bytes), signed_delta(now, before));
      }
      html_ += "</tr>\n";
    }
    // With 300 resource bytes of which 100 are distinct, this reads 66.7%. An empty tree gets the
    // dash from percent().
    fmt::format_to(
        out_,
        "</table>\n<p>Duplicates: {} of the resource bytes are contents "
        "that another resource already holds.</p>\n",
        percent(r_.tree.resources.bytes - r_.tree.contents.bytes, r_.tree.resources.bytes));
    if (!r_.tree.boot.problem.empty()) {
      fmt::format_to(out_, "<p class=\"minus\">Boot pack unreadable: {}</p>\n",
                     escape_html(r_.tree.boot.problem));
    }
    // The base gets the same lines as the release, told apart by the leading words and, for packs
    // and directory, by ids of their own, since an id may occur only once in a page.
    release_record("This release", r_.tree.record);
    if (r_.base) release_record("The base", r_.base->record);
    if (r_.tree.packs) pack_summary("packs", "This release", *r_.tree.packs);
    if (r_.base && r_.base->packs) pack_summary("base-packs", "The base", *r_.base->packs);
    if (r_.tree.directory) directory_summary("directory", "This release", *r_.tree.directory);
    if (r_.base && r_.base->directory) {
      directory_summary("base-directory", "The base", *r_.base->directory);
    }
  }

  // "WHICH has WHAT unreadable: PROBLEM", of a file the manifest names that cannot be read.
  void unreadable(std::string_view id, std::string_view which, std::string_view what,
                  const std::string& problem) {
    // Only the problem is escaped; the id, `which` and `what` go in as they are, so callers pass
    // fixed text. `what` carries the start of the clause: "packs, but its pack index is" gives
    // "This release has packs, but its pack index is unreadable".
    fmt::format_to(out_, "<p id=\"{}\" class=\"minus\">{} has {} unreadable: {}</p>\n", id, which,
                   what, escape_html(problem));
  }

  // The paged directory a tree's manifest names, against the whole-world files it stands in for.
  void directory_summary(std::string_view id, std::string_view which,
                         const DirectoryStats& directory) {
    // A directory with a problem gets that one sentence, since its counts would not describe
    // anything that was read.
    if (!directory.problem.empty()) {
      return unreadable(id, which, "a paged directory, but it is", directory.problem);
    }
    // The share compares the root and pages together with the catalogs and index: 1 MiB against 4
    // MiB reads 25.0%. If the latter is zero, percent() gives a dash.
    fmt::format_to(out_,
                   "<p id=\"{}\">{} has a paged directory: the root <code>{}</code> ({}) and {} "
                   "pages ({}), {} in all, {} of the catalogs and pack index ({}) that a reader "
                   "without it fetches first.</p>\n",
                   id, which, escape_html(directory.root_path), human_bytes(directory.root_size),
                   grouped(directory.pages.count), human_bytes(directory.pages.bytes),
                   human_bytes(directory.bytes()),
                   percent(directory.bytes(), directory.catalogs_and_index),
                   human_bytes(directory.catalogs_and_index));
  }

  // The packs a tree's manifest names.
  void pack_summary(std::string_view id, std::string_view which, const PackStats& packs) {
    // As with the directory, a problem replaces the figures; the packs cannot be counted without
    // their index.
    if (!packs.problem.empty()) {
      return unreadable(id, which, "packs, but its pack index is", packs.problem);
    }
    fmt::format_to(out_,
                   "<p id=\"{}\">{} has packs: {} ({}) holding {} contents; the pack index "
                   "<code>{}</code> is {}.</p>\n",
                   id, which, grouped(packs.packs.count), human_bytes(packs.packs.bytes),
                   grouped(packs.contents), escape_html(packs.index_path),
                   human_bytes(packs.index_size));
  }

  // What a tree's release.json says, read without a key.
  void release_record(std::string_view which, const std::optional<RecordState>& record) {
    // No record, an unreadable one and a readable one each get their own wording. Only the
    // unreadable one is styled as a problem, as a release may simply be unsigned.
    if (!record) {
      fmt::format_to(out_, "<p>{} is not signed (no release.json).</p>\n", which);
      return;
    }
    if (!record->problem.empty()) {
      fmt::format_to(out_, "<p class=\"minus\">{}: release record unreadable: {}</p>\n", which,
                     escape_html(record->problem));
      return;
    }
    // The fields are reported as the record states them. No signature is checked here, and the
    // sentence says so to the reader.
    const auto& expires = record->payload.expires;
    fmt::format_to(out_,
                   "<p>{} is signed: release {}, {}, key id <code>{}</code> (read without a key: "
                   "<code>packsplit verify --key</code> checks the signature).</p>\n",
                   which, record->payload.version,
                   expires ? "expires " + common::format_iso_8601(*expires) : "no expiry",
                   escape_html(record->key_id));
  }

  // The result may hold markup, so it must go into the page unescaped: 2048 as bytes becomes
  // "2,048 <small>(2.0 KiB)</small>".
  static std::string amount(std::uint64_t value, bool bytes) {
    return bytes ? fmt::format("{} <small>({})</small>", grouped(value), human_bytes(value))
                 : grouped(value);
  }

  void bytes_section() {
    html_ += "<h2 id=\"bytes\">What takes the bytes</h2>\n";
    treemap();
    kind_table();
    histogram();
    largest_table();
  }

  void treemap() {
    std::vector<const NamespaceStats*> shown;
    for (const NamespaceStats& ns : r_.tree.namespaces) shown.push_back(&ns);
    // Largest first, so that the cut below drops the smallest namespaces. The stable sort keeps
    // those of equal size in tree order, and the same input draws the same map.
    std::stable_sort(shown.begin(), shown.end(),
                     [](auto* a, auto* b) { return a->all.bytes > b->all.bytes; });
    if (shown.size() > kMapNamespaces) shown.resize(kMapNamespaces);
    std::vector<std::uint64_t> sizes;
    for (const NamespaceStats* ns : shown) sizes.push_back(ns->all.bytes);
    // Rectangles are matched to namespaces by index, so `sizes` must stay in the order of `shown`,
    // with one entry for each.
    const std::vector<Rect> rects = squarify(sizes, {0, 0, kMapWidth, kMapHeight});
    // The empty cell-info paragraph is where the script writes its details line; without it the
    // script does nothing. aria-live lets screen readers announce the change.
    fmt::format_to(out_,
                   "<p>Treemap: namespace, then kind, then the largest resources of each kind "
                   "(area by bytes). Hover over, focus or click a cell for its details.</p>\n"
                   "<p id=\"cell-info\" aria-live=\"polite\"></p>\n"
                   "<svg id=\"treemap\" role=\"img\" aria-label=\"treemap of bytes\" "
                   "viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\">\n",
                   kMapWidth, kMapHeight, kMapWidth, kMapHeight);
    for (std::size_t i = 0; i < shown.size(); ++i) namespace_cells(*shown[i], rects[i]);
    html_ += "</svg>\n";
    // With 50 namespaces the map draws 40, and this sentence tells the reader that the rest are
    // missing from it.
    if (r_.tree.namespaces.size() > shown.size()) {
      fmt::format_to(out_, "<p>The treemap shows the {} largest of {} namespaces.</p>\n",
                     shown.size(), r_.tree.namespaces.size());
    }
    legend();
  }

  // Lays out one namespace's kinds inside its rectangle, leaving a border and, where there is
  // room, a strip on top for the label.
  void namespace_cells(const NamespaceStats& ns, Rect area) {
    if (area.w <= 0 || area.h <= 0) return;
    // Decided once and used both for reserving the strip and for drawing the text, so a label does
    // not land on cells.
    const bool labelled = area.h > 40 && area.w > 60;
    // A labelled 200 by 100 area at (0, 0) leaves 196 by 82 at (2, 16): 16 units on top, 2 on the
    // other sides. The max() calls keep an area narrower than its borders from getting a negative
    // size.
    const Rect inner{area.x + 2, area.y + (labelled ? 16 : 2), std::max(0.0, area.w - 4),
                     std::max(0.0, area.h - (labelled ? 18 : 4))};
    std::vector<const KindStats*> kinds;
    for (const KindStats& kind : ns.kinds) kinds.push_back(&kind);
    std::stable_sort(kinds.begin(), kinds.end(),
                     [](auto* a, auto* b) { return a->all.bytes > b->all.bytes; });
    std::vector<std::uint64_t> sizes;
    for (const KindStats* kind : kinds) sizes.push_back(kind->all.bytes);
    const std::vector<Rect> rects = squarify(sizes, inner);
    for (std::size_t i = 0; i < kinds.size(); ++i) kind_cells(ns, *kinds[i], rects[i]);
    // SVG paints in document order, so the outline comes after the cells to lie on top of them.
    // Its fill is none in the style sheet, which lets the pointer reach the cells beneath.
    fmt::format_to(
        out_,
        "<rect class=\"ns\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\">"
        "<title>{}: {}</title></rect>\n",
        area.x, area.y, area.w, area.h, escape_html(ns.label), human_bytes(ns.all.bytes));
    if (labelled) {
      fmt::format_to(out_, "<text x=\"{:.1f}\" y=\"{:.1f}\">{} — {}</text>\n", area.x + 4,
                     area.y + 13, escape_html(ns.label), human_bytes(ns.all.bytes));
    }
  }

  // Draws the kind's listed largest resources as a cell each and gathers all the others into one
  // cell, so the page stays bounded however many resources there are.
  void kind_cells(const NamespaceStats& ns, const KindStats& kind, Rect area) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t listed = 0;
    for (const TreeResource* r : kind.largest) {
      sizes.push_back(r->size);
      listed += r->size;
    }
    // With 10 resources of 1000 bytes, of which 300, 200 and 100 are listed, the rest are 7
    // resources of 400 bytes. These go in front, and the sizes become 400, 300, 200, 100.
    const std::uint64_t rest_count = kind.all.count - kind.largest.size();
    const std::uint64_t rest_bytes = kind.all.bytes - listed;
    // The rest as one cell, placed in size order among the listed ones.
    const auto at =
        std::find_if(sizes.begin(), sizes.end(), [&](std::uint64_t s) { return s < rest_bytes; });
    // Taken before the insertion, which may move the vector's storage and leave `at` invalid.
    const std::size_t rest_index = at - sizes.begin();
    // When every resource is listed no cell is added, and rest_index is ignored by the test in the
    // loop.
    if (rest_count > 0) sizes.insert(at, rest_bytes);
    const std::vector<Rect> rects = squarify(sizes, area);
    const std::string name = kind_name(kind.kind);
    for (std::size_t i = 0, listed_i = 0; i < rects.size(); ++i) {
      const bool rest = rest_count > 0 && i == rest_index;
      // listed_i moves on only for listed resources, so it falls one behind i after the rest's
      // cell. With the rest at index 0, cell 1 shows largest[0].
      const std::string label = rest ? fmt::format("{} more resources", grouped(rest_count))
                                     : id_text(kind.largest[listed_i++]->file_id);
      cell(ns.label, kind.kind, name, label, sizes[i], rects[i]);
    }
  }

  // The data attributes are what the page's script reads for its details line, so their names must
  // match there. The title gives the same details without script, and tabindex lets the keyboard
  // reach the cell.
  void cell(const std::string& ns, KindCode kind, const std::string& name, const std::string& label,
            std::uint64_t size, Rect r) {
    // A cell without width or height would be invisible but could still take keyboard focus, so it
    // is not written.
    if (r.w <= 0 || r.h <= 0) return;
    const std::string ns_text = escape_html(ns), name_text = escape_html(name);
    fmt::format_to(out_,
                   "<rect class=\"cell\" tabindex=\"0\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
                   "height=\"{:.1f}\" fill=\"{}\" data-namespace=\"{}\" data-kind=\"{}\" "
                   "data-resource=\"{}\" data-size=\"{}\" data-human=\"{}\">"
                   "<title>{} / {} / {}: {} ({} bytes)</title></rect>\n",
                   r.x, r.y, r.w, r.h, color_of(kind), ns_text, name_text, escape_html(label), size,
                   human_bytes(size), ns_text, name_text, escape_html(label), human_bytes(size),
                   grouped(size));
  }

  // at() throws for an unknown kind. The constructor collects the kinds of the release's tree, so
  // this is to be called for those and not for kinds found only in the base or the boot pack.
  const std::string& color_of(KindCode kind) const { return colors_.at(kind); }

  // Lists the kinds of the whole tree, including those that occur only in namespaces too small for
  // the map.
  void legend() {
    html_ += "<p class=\"legend\">";
    for (const auto& [kind, color] : colors_) {
      fmt::format_to(out_, "<span><i style=\"background:{}\"></i>{}</span>", color,
                     escape_html(kind_name(kind)));
    }
    html_ += "</p>\n";
  }

  // Covers every namespace, also those the treemap leaves out. The share is of all resource bytes
  // in the tree, duplicates included, and not of the namespace's own.
  void kind_table() {
    html_ +=
        "<table id=\"kinds\"><tr><th>namespace</th><th>kind</th><th class=\"n\">resources</th>"
        "<th class=\"n\">bytes</th><th class=\"n\">share</th></tr>\n";
    for (const NamespaceStats& ns : r_.tree.namespaces) {
      for (const KindStats& kind : ns.kinds) {
        fmt::format_to(out_,
                       "<tr><td>{}</td><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
                       "<td class=\"n\">{}</td></tr>\n",
                       escape_html(ns.label), escape_html(kind_name(kind.kind)),
                       grouped(kind.all.count), amount(kind.all.bytes, true),
                       percent(kind.all.bytes, r_.tree.resources.bytes));
      }
    }
    html_ += "</table>\n";
  }

  void histogram() {
    const auto& buckets = r_.tree.histogram;
    // `first` starts past the end and `last` at 0, so first > last holds after the loop only if no
    // bucket was filled.
    std::size_t first = buckets.size(), last = 0;
    std::uint64_t most = 0;
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      if (buckets[k].count == 0) continue;
      first = std::min(first, k);
      last = k;
      most = std::max(most, buckets[k].count);
    }
    html_ +=
        "<h3>Sizes</h3>\n<p>Resources by size, on a log scale: each bar counts the sizes "
        "from its label up to twice that.</p>\n";
    // An empty tree still gets a valid drawing: one bar of height 0 for bucket 0.
    if (first > last) first = last = 0;
    const std::size_t bars = last - first + 1;
    // Up to 22 bars are 40 units wide; beyond that they share 900 units, so 30 bars get 30 each.
    // The extra 20 in the width is a margin of 10 on either side.
    const double bar = std::min(40.0, 900.0 / static_cast<double>(bars));
    const double width = bar * static_cast<double>(bars) + 20, height = kBarArea + 40;
    fmt::format_to(out_,
                   "<svg id=\"histogram\" role=\"img\" aria-label=\"histogram of sizes\" "
                   "viewBox=\"0 0 {:.1f} {:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\">\n",
                   width, height, width, height);
    // Empty buckets between the first and last filled ones keep their place, so that the log scale
    // stays even. The JSON form skips them.
    for (std::size_t k = first; k <= last; ++k) {
      const double x = 10 + bar * static_cast<double>(k - first);
      // Scaled to the fullest bucket: 250 resources against 1000 give 50 units of the 200. The
      // minimum of 1 unit keeps a tiny count visible beside a huge one, and gives an empty bucket
      // in between a thin line too.
      const double h = most == 0 ? 0
                                 : std::max(1.0, kBarArea * static_cast<double>(buckets[k].count) /
                                                     static_cast<double>(most));
      const std::uint64_t low = k == 0 ? 0 : 1ull << (k - 1);
      // SVG's y axis points down, so a bar's top is the baseline at 210 less its height. In the
      // title the upper bound is (low << 1) - 1: for bucket 64 the shift wraps to 0 and the
      // subtraction to the largest 64-bit value, so no special case is needed.
      fmt::format_to(out_,
                     "<g class=\"bar\"><rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
                     "height=\"{:.1f}\" data-count=\"{}\" data-bytes=\"{}\"><title>{} up to {}: {} "
                     "resources, {}</title></rect>",
                     x + 1, 10 + kBarArea - h, bar - 2, h, buckets[k].count, buckets[k].bytes,
                     human_bytes(low), k == 0 ? "0 B" : human_bytes((low << 1) - 1),
                     grouped(buckets[k].count), human_bytes(buckets[k].bytes));
      // With more than 24 bars just every second one is labelled, counted from the first bar
      // drawn, so that the texts do not overlap.
      if ((k - first) % (bars > 24 ? 2 : 1) == 0) {
        fmt::format_to(out_, "<text x=\"{:.1f}\" y=\"{:.1f}\">{}</text>", x + 1, kBarArea + 25,
                       human_bytes(low));
      }
      html_ += "</g>\n";
    }
    html_ += "</svg>\n";
  }

  void resource_rows(const std::vector<const TreeResource*>& resources) {
    for (const TreeResource* r : resources) {
      fmt::format_to(out_,
                     "<tr><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"n\">{}</td>"
                     "</tr>\n",
                     escape_html(r->namespace_), id_text(r->file_id),
                     escape_html(kind_of_key(r->namespace_, r->file_id)), amount(r->size, true));
    }
  }

  void largest_table() {
    // The heading takes the number actually listed, which is lower than the limit in a small tree.
    fmt::format_to(out_,
                   "<h3>The {} largest resources</h3>\n<table id=\"largest\"><tr>"
                   "<th>namespace</th><th>id</th><th>kind</th><th class=\"n\">bytes</th></tr>\n",
                   r_.tree.largest.size());
    resource_rows(r_.tree.largest);
    html_ += "</table>\n";
  }

  // Neither argument is escaped, so callers pass fixed labels and formatted numbers.
  void figure(std::string_view label, const std::string& value) {
    fmt::format_to(out_, "<div class=\"figure\">{}<b>{}</b></div>", label, value);
  }

  void changes_section() {
    const ReleaseDelta& d = *r_.delta;
    html_ += "<h2 id=\"changes\">What the release changes</h2>\n<div class=\"figures\">";
    figure("added", fmt::format("+{} ({})", grouped(d.added.count), human_bytes(d.added.bytes)));
    // Changed resources count with their new size, not with the difference from the old one.
    figure("changed",
           fmt::format("~{} ({})", grouped(d.changed.count), human_bytes(d.changed.bytes)));
    figure("removed",
           fmt::format("−{} ({})", grouped(d.removed.count), human_bytes(d.removed.bytes)));
    // Counted by distinct content: two added resources with the same bytes are downloaded once,
    // and a resource whose content the base already holds costs nothing. The figure can thus be
    // well below added plus changed.
    figure(
        "a returning player downloads",
        fmt::format("{} in {} contents", human_bytes(d.download.bytes), grouped(d.download.count)));
    figure("to upload", fmt::format("{} in {} files", human_bytes(d.upload.upload_bytes),
                                    grouped(d.upload.uploads)));
    figure("objects to write",
           fmt::format("{} ({} copies)", grouped(d.upload.writes), grouped(d.upload.copies)));
    html_ +=
        "</div>\n<p>A returning player who holds every content of the base downloads the "
        "distinct contents it lacks. Uploads and writes are those of <code>packsplit publish "
        "--dry-run</code> to a store that holds exactly the base release: shards it lacks, "
        "the boot pack, catalogs and manifest when they differ, and link copies.</p>\n";
    if (d.packs) {
      // The empty `files` argument and the " pages" one below are appended straight after the word
      // "new", hence the leading space there.
      named_files_changes("pack-changes", "Packs", "", "index",
                          "this release's pack index cannot be read, so the upload leaves its "
                          "packs out.",
                          *d.packs);
    }
    if (d.directory) {
      named_files_changes("directory-changes", "Directory", " pages", "root",
                          "this release's directory cannot be read, so the upload leaves it out.",
                          *d.directory);
    }
    delta_table(d);
    // The base is read here without a test, so a report that has a delta must have its base as
    // well.
    fmt::format_to(out_,
                   "<p>Boot pack: {} resources gained ({}), {} lost ({}), {} changed ({}); "
                   "file {} → {}.</p>\n",
                   grouped(d.boot_added.count), human_bytes(d.boot_added.bytes),
                   grouped(d.boot_removed.count), human_bytes(d.boot_removed.bytes),
                   grouped(d.boot_changed.count), human_bytes(d.boot_changed.bytes),
                   human_bytes(r_.base->boot.file_size), human_bytes(r_.tree.boot.file_size));
    // The boot list is left out when nothing changed, while the list of changed resources is
    // written even when empty.
    if (!d.boot_changes.empty()) boot_change_list(d);
    change_list(d);
  }

  // What files named by their contents add to the upload: those the base lacks, those it holds
  // and the file that names them (`head`); `unreadable` says why nothing of them is known.
  void named_files_changes(std::string_view id, std::string_view what, std::string_view files,
                           std::string_view head, std::string_view unreadable,
                           const NamedFilesCost& cost) {
    // Without the file that names them nothing was counted, so the reason is printed in place of
    // zeros that would look like a result.
    if (!cost.read) {
      fmt::format_to(out_, "<p id=\"{}\" class=\"minus\">{}: {}</p>\n", id, what, unreadable);
      return;
    }
    fmt::format_to(out_,
                   "<p id=\"{}\">{}: {} new{} ({}) to upload, {} kept ({}) that the base already "
                   "holds; the {}, {}, {}.</p>\n",
                   id, what, grouped(cost.uploaded.count), files, human_bytes(cost.uploaded.bytes),
                   grouped(cost.kept.count), human_bytes(cost.kept.bytes), head,
                   human_bytes(cost.head_size),
                   cost.head_uploaded ? "is uploaded" : "is unchanged");
  }

  void delta_table(const ReleaseDelta& d) {
    html_ +=
        "<table id=\"delta\"><tr><th>namespace</th><th>kind</th><th class=\"n\">added</th>"
        "<th class=\"n\">changed</th><th class=\"n\">removed</th></tr>\n";
    // Rows follow by_kind, which comes from a map keyed by namespace and kind, so they are sorted
    // by both.
    for (const KindDelta& k : d.by_kind) {
      fmt::format_to(out_,
                     "<tr><td>{}</td><td>{}</td><td class=\"n\">{} ({})</td><td class=\"n\">{} "
                     "({})</td><td class=\"n\">{} ({})</td></tr>\n",
                     escape_html(k.namespace_), escape_html(kind_name(k.kind)),
                     grouped(k.added.count), human_bytes(k.added.bytes), grouped(k.changed.count),
                     human_bytes(k.changed.bytes), grouped(k.removed.count),
                     human_bytes(k.removed.bytes));
    }
    html_ += "</table>\n";
  }

  // The head of a list of changes, open when it is short.
  void change_table(std::string_view title, std::string_view id, std::size_t listed,
                    std::uint64_t unlisted, std::string_view order) {
    // Opens a details element and a table and leaves both open: the caller adds its rows and then
    // closes them. Up to 100 entries the list starts unfolded.
    fmt::format_to(out_, "<details{}><summary>{} ({} listed", listed <= 100 ? " open" : "", title,
                   grouped(listed));
    // Shown only for a list that was cut, so a complete one does not read "0 more not listed".
    if (unlisted > 0) fmt::format_to(out_, ", {} more not listed", grouped(unlisted));
    fmt::format_to(out_,
                   "; {})</summary>\n<table id=\"{}\"><tr><th></th><th>namespace</th><th>id</th>"
                   "<th>kind</th><th class=\"n\">bytes</th></tr>\n",
                   order, id);
  }

  // The id and label give the kind, so one function serves tree resources and boot entries alike.
  // A '~' row gets no colour class.
  void change_row(char mark, const std::string& label, std::uint32_t id, std::uint64_t size,
                  std::uint64_t old_size) {
    const char* css = mark == '+' ? "plus" : mark == '-' ? "minus" : "";
    // Only a change has two sizes worth showing, such as "1,200 → 1,500"; for a removed entry
    // `size` is the one it had.
    const std::string bytes =
        mark == '~' ? fmt::format("{} → {}", grouped(old_size), grouped(size)) : grouped(size);
    fmt::format_to(out_,
                   "<tr class=\"{}\"><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td>"
                   "<td class=\"n\">{}</td></tr>\n",
                   css, mark, escape_html(label), id_text(id), escape_html(kind_of_key(label, id)),
                   bytes);
  }

  void change_list(const ReleaseDelta& d) {
    change_table("Changed resources", "change-list", d.changes.size(), d.unlisted_changes,
                 "added and removed first, then changed by new size");
    for (const ListedChange& c : d.changes) {
      change_row(c.mark, c.resource->namespace_, c.resource->file_id, c.resource->size, c.old_size);
    }
    html_ += "</table>\n</details>\n";
  }

  void boot_change_list(const ReleaseDelta& d) {
    // The order is that of the map in compare_boot, so a list that was cut holds the first keys
    // and not the largest entries.
    change_table("Boot pack entries gained, lost and changed", "boot-changes",
                 d.boot_changes.size(), d.unlisted_boot_changes, "by namespace and id");
    for (const BootChange& c : d.boot_changes) {
      change_row(c.mark, c.entry->namespace_, c.entry->file_id, c.entry->size, c.old_size);
    }
    html_ += "</table>\n</details>\n";
  }

  void boot_section() {
    const BootStats& boot = r_.tree.boot;
    html_ += "<h2 id=\"boot\">Boot pack</h2>\n";
    // An unreadable boot pack ends the section here: the table and the walk both describe its
    // entries.
    if (!boot.problem.empty()) {
      fmt::format_to(out_, "<p class=\"minus\">{}</p>\n", escape_html(boot.problem));
      return;
    }
    fmt::format_to(out_, "<p>{} resources, {} of resource bytes, in a file of {}.</p>\n",
                   grouped(boot.resources.count), human_bytes(boot.resources.bytes),
                   human_bytes(boot.file_size));
    html_ +=
        "<table id=\"boot-kinds\"><tr><th>namespace</th><th>kind</th>"
        "<th class=\"n\">resources</th><th class=\"n\">bytes</th></tr>\n";
    for (const auto& [label, kinds] : boot.by_kind) {
      for (const auto& [kind, t] : kinds) {
        fmt::format_to(out_,
                       "<tr><td>{}</td><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
                       "</tr>\n",
                       escape_html(label), escape_html(kind_name(kind)), grouped(t.count),
                       amount(t.bytes, true));
      }
    }
    html_ += "</table>\n";
    // The walk is optional; without one the section ends with the table.
    if (boot.walk) walk(*boot.walk);
  }

  void walk(const WalkCoverage& w) {
    // The two shares have different bases: the count is taken against all resources named, the
    // bytes against area_bytes(). Either whole may be zero, in which case percent() gives a dash.
    fmt::format_to(
        out_,
        "<p id=\"walk\">The area around landblock 0x{:04X} (its 3×3 neighbourhood, the "
        "models placed there and what they are drawn with) names {} resources; the "
        "tree holds {} of them ({}), the boot pack {} ({}): {} of the area's resources, {} of "
        "its bytes.</p>\n",
        w.landblock, grouped(w.named), grouped(w.in_tree.count), human_bytes(w.in_tree.bytes),
        grouped(w.in_boot.count), human_bytes(w.in_boot.bytes), percent(w.in_boot.count, w.named),
        percent(w.in_boot.bytes, w.area_bytes()));
    if (w.missing.count == 0) return;
    fmt::format_to(out_, "<p id=\"walk-missing\" class=\"minus\">The tree lacks {} of them: ",
                   grouped(w.missing.count));
    // The separator goes before each key but the first, so the list has no trailing comma when the
    // sentence goes on.
    for (std::size_t i = 0; i < w.missing_keys.size(); ++i) {
      fmt::format_to(out_, "{}<code>{} {}</code>", i == 0 ? "" : ", ",
                     escape_html(w.missing_keys[i].namespace_), id_text(w.missing_keys[i].file_id));
    }
    // With 25 missing and 20 keys kept, this adds "and 5 more". The test also keeps the unsigned
    // difference from wrapping.
    if (w.missing.count > w.missing_keys.size()) {
      fmt::format_to(out_, " and {} more", grouped(w.missing.count - w.missing_keys.size()));
    }
    fmt::format_to(out_,
                   ". Each counts among the area's resources. In its bytes, one that the boot "
                   "pack holds counts with the boot pack's size of it ({} in all); the others "
                   "have no known size and count 0 bytes.</p>\n",
                   human_bytes(w.missing.bytes));
  }

  // Held by reference, so the report has to outlive the Page.
  const Report& r_;
  std::string html_;
  // Points at html_ inside this same object, so a copied or moved Page would go on appending to
  // the string of the one it came from.
  Out out_;
  std::map<KindCode, std::string> colors_;
};

}  // namespace

// The result is used inside double-quoted attributes as well as in text, so quotes need escaping
// along with angle brackets.
std::string escape_html(std::string_view text) { return common::escape_markup(text); }

// Exact below 1024 bytes, one decimal above: 1536 gives "1.5 KiB". Rounding comes after the unit
// is chosen, so 1,048,575 bytes read "1024.0 KiB" and one byte more reads "1.0 MiB".
std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The second test stops at the last unit; the largest 64-bit value ends there as "16.0 EiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// render() uses up its object, so it is called on a temporary that ends with this statement.
std::string render_page(const Report& report) { return Page(report).render(); }

}  // namespace wendlecrow::tools::report
