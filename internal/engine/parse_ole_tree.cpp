#include "internal/engine/parse_ole_tree.h"

namespace engine {
namespace {

constexpr int64_t kStorage = 1;
constexpr int64_t kStream = 2;
constexpr int64_t kRootStorage = 5;
constexpr int kMaxDepth = 16;
constexpr int32_t kNoParent = -1;

// One pending visit. A sibling tree is walked in order: left subtree, the
// entry itself (with its own member tree), right subtree. A degenerate tree
// is as deep as it has entries, so the walk keeps its own stack.
struct frame {
  enum class step : uint8_t { kEnter, kSelf, kRight };
  uint32_t entry;
  int depth;
  int32_t parent;  // index into the storage paths, kNoParent for the top level
  step next = step::kEnter;
};

class treeWalk {
 public:
  explicit treeWalk(const std::vector<oleEntry>& entries) : entries_(entries), visited_(entries.size(), false) {}

  std::vector<oleStream> run() {
    if (entries_.empty()) return {};
    stack_.push_back({entries_[0].child, 1, kNoParent});
    while (!stack_.empty()) step();
    return std::move(streams_);
  }

 private:
  void step() {
    const size_t top = stack_.size() - 1;
    const frame f = stack_[top];
    const oleEntry* e = f.entry < entries_.size() ? &entries_[f.entry] : nullptr;
    switch (f.next) {
      case frame::step::kEnter:
        if (e == nullptr || f.depth > kMaxDepth || visited_[f.entry]) {
          stack_.pop_back();
          return;
        }
        visited_[f.entry] = true;
        stack_[top].next = frame::step::kSelf;
        stack_.push_back({e->left, f.depth, f.parent});
        return;
      case frame::step::kSelf:
        stack_[top].next = frame::step::kRight;
        visitSelf(*e, f);
        return;
      case frame::step::kRight:
        stack_[top] = {e->right, f.depth, f.parent};
        return;
    }
  }

  void visitSelf(const oleEntry& e, const frame& f) {
    if (e.typ == kRootStorage) {
      stack_.push_back({e.child, f.depth + 1, f.parent});
      return;
    }
    if (e.typ != kStream && e.typ != kStorage) return;
    std::string path = f.parent == kNoParent ? e.name : paths_[f.parent] + "/" + e.name;
    if (e.typ == kStream) {
      streams_.push_back({e.name, std::move(path), e.size});
      return;
    }
    paths_.push_back(std::move(path));
    stack_.push_back({e.child, f.depth + 1, static_cast<int32_t>(paths_.size() - 1)});
  }

  const std::vector<oleEntry>& entries_;
  std::vector<bool> visited_;
  std::vector<frame> stack_;
  std::vector<std::string> paths_;
  std::vector<oleStream> streams_;
};

}  // namespace

std::vector<oleStream> walkOleTree(const std::vector<oleEntry>& entries) { return treeWalk(entries).run(); }

}  // namespace engine
