// verify's checks of a tree's paged directory: the root the manifest names, every page reachable
// from it, and every entry of its leaves against the catalogs and the pack index.
#pragma once

#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/verify_files.hpp"

namespace wendlecrow::tools {

// Nothing when the manifest names no directory. Otherwise, each fault one problem naming its file:
// - the root: the manifest's size and SHA-256 (a size above DIRECTORY_ROOT_MAX_BYTES is the
//   manifest's fault, which the tree reader refuses), every rule of its format, a tree for exactly
//   the manifest's namespaces;
// - each page reachable from it, read once: the size and SHA-256 its parent's ref gives, every
//   rule of its format, and the kind, tree, level, label and key range that ref expects; a page
//   that fails is not followed further;
// - each entry of a leaf: a resource a catalog lists, with its size and digest; packed exactly
//   where the pack index places its content, or naming its shard when the index lists no such
//   content; the packs a leaf lists as long as the index gives them;
// - each resource a catalog lists is in a leaf of its namespace's tree, named where a reader
//   looking it up would find it missing (the leaf whose range holds its id, else the page with
//   no ref that holds it).
// Problems come in that order: the root, the pages level by level (trees in the root's order,
// pages in key order), the leaves' entries in the same order, the missing resources in bundle
// order. `index` is the pack index as check_packs read it: nullptr when the tree has none or
// it was refused (then where a content is packed is not checked, its own fault being reported).
// Resources under a page that could not be read, or of a namespace the root has no tree for, are
// not reported missing: their one fault is.
FileCheck check_directory(manifest::TreeSource& source, const manifest::BakedTree& tree,
                          const manifest::PackIndex* index);

}  // namespace wendlecrow::tools
