#include "download_probe/html_links.hpp"

#include <gumbo.h>

#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <enum_text/enum_text.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "platform/cpu_time.hpp"

namespace download_probe::html_fetch {

namespace {

// Gumbo hands out well-formed UTF-8 (ill-formed input bytes become U+FFFD);
// a text cut at the label cap may end inside a character, which stops the
// trim at that end.
using download_core::text::trim;
using download_core::text::trim_end;
using download_core::text::trim_start;

// --- the parsed document -----------------------------------------------

// Every block the parser holds, linked so that all of them go at once.
// gumbo_destroy_output frees the tree recursively, a stack frame per level,
// and a page within the size limit can nest hundreds of thousands of levels.
// The blocks held at once are kept within a budget: the parser cannot be
// told to stop and does not look for a failed allocation, so past the
// budget the parse is abandoned by a jump back to parse_within (its C
// frames hold nothing that needs releasing; every block is freed here).
class GumboMemory {
  public:
    GumboMemory(std::size_t budget, std::chrono::nanoseconds time_limit)
        : budget_(budget), started_(platform::thread_cpu_time()), time_limit_(time_limit) {}
    GumboMemory(const GumboMemory&) = delete;
    GumboMemory& operator=(const GumboMemory&) = delete;
    ~GumboMemory() {
        for (Block* b = head_.next; b != &head_;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }

    static void* allocate(void* self, std::size_t size) {
        auto& memory = *static_cast<GumboMemory*>(self);
        if (size > memory.budget_ - memory.held_) std::longjmp(memory.abandon_, 1);
        // The parser allocates for every element it opens, so the clock is
        // looked at often enough without a look per block. Processor time:
        // the machine's other work does not cut a parse short.
        if (++memory.allocations_ % kClockEvery == 0 &&
            platform::thread_cpu_time() - memory.started_ > memory.time_limit_) {
            memory.out_of_time_ = true;
            std::longjmp(memory.abandon_, 1);
        }
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (block == nullptr) std::longjmp(memory.abandon_, 1);
        block->prev = &memory.head_;
        block->next = memory.head_.next;
        block->size = size;
        memory.head_.next->prev = block;
        memory.head_.next = block;
        memory.held_ += size;
        return block + 1;
    }
    static void deallocate(void* self, void* ptr) {
        if (ptr == nullptr) return;
        auto& memory = *static_cast<GumboMemory*>(self);
        Block* block = static_cast<Block*>(ptr) - 1;
        block->prev->next = block->next;
        block->next->prev = block->prev;
        memory.held_ -= block->size;
        std::free(block);
    }

    std::jmp_buf abandon_;
    bool out_of_time() const { return out_of_time_; }

  private:
    static constexpr std::uint64_t kClockEvery = 64;
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };
    Block head_{&head_, &head_, 0};
    std::size_t budget_;
    std::size_t held_ = 0;  // never above budget_
    std::chrono::nanoseconds started_;
    std::chrono::nanoseconds time_limit_;
    std::uint64_t allocations_ = 0;
    bool out_of_time_ = false;
};

// The parsed document, or null when the parse went past the memory budget
// or its time.
// The jump lands here: this frame holds nothing with a destructor.
const GumboOutput* parse_within(const GumboOptions& options, std::string_view html,
                                GumboMemory& memory) {
    if (setjmp(memory.abandon_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, html.empty() ? "" : html.data(), html.size());
}

const GumboVector* children_of(const GumboNode* node) {
    switch (node->type) {
        case GUMBO_NODE_DOCUMENT:
            return &node->v.document.children;
        case GUMBO_NODE_ELEMENT:
            return &node->v.element.children;
        // A template's contents belong to its own fragment, not to the document.
        default:
            return nullptr;
    }
}

// Every node below `root` (itself first), depth first, in document order;
// iterative, since a page can nest elements very deeply.
template <class Visit>
void walk(const GumboNode* root, Visit&& visit) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (!visit(node)) return;
        if (const GumboVector* kids = children_of(node)) {
            for (unsigned i = kids->length; i-- > 0;)
                stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
        }
    }
}

// The selector's kind for an element, and the attribute it reads.
std::optional<std::pair<ElementKind, const char*>> selected_kind(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return std::nullopt;
    switch (node->v.element.tag) {
        case GUMBO_TAG_A:
            return std::pair{ElementKind::Link, "href"};
        case GUMBO_TAG_IMG:
            return std::pair{ElementKind::Image, "src"};
        case GUMBO_TAG_VIDEO:
            return std::pair{ElementKind::Video, "src"};
        case GUMBO_TAG_AUDIO:
            return std::pair{ElementKind::Audio, "src"};
        case GUMBO_TAG_SOURCE:
            return std::pair{ElementKind::Source, "src"};
        default:
            return std::nullopt;
    }
}

// [name]: an attribute of that name without a namespace (an SVG
// xlink:href does not count).
const char* attribute(const GumboNode* node, const char* name) {
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::string_view(a->name) == name)
            return a->value;
    }
    return nullptr;
}

bool is_text(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
           node->type == GUMBO_NODE_CDATA;
}

// The document's text pieces in document order. The text below an element
// is one run of them, so a label costs what it reads, not the size of the
// subtree: nested link elements over many empty elements would otherwise
// each walk everything below them.
class DocumentText {
  public:
    explicit DocumentText(const GumboNode* document) {
        // Each selected element is entered (run opened) and left again
        // after its children (run closed).
        std::vector<std::pair<const GumboNode*, bool>> stack{{document, false}};
        while (!stack.empty()) {
            const auto [node, leaving] = stack.back();
            stack.pop_back();
            if (leaving) {
                runs_[node].second = pieces_.size();
                continue;
            }
            if (is_text(node)) {
                pieces_.emplace_back(node->v.text.text);
                continue;
            }
            if (selected_kind(node)) {
                runs_[node] = {pieces_.size(), pieces_.size()};
                stack.push_back({node, true});
            }
            if (const GumboVector* kids = children_of(node)) {
                for (unsigned i = kids->length; i-- > 0;)
                    stack.push_back({static_cast<const GumboNode*>(kids->data[i]), false});
            }
        }
        // The next piece that is more than white space, and the next one
        // with anything in it: the pieces a label skips over.
        filled_from_.assign(pieces_.size() + 1, pieces_.size());
        nonempty_from_.assign(pieces_.size() + 1, pieces_.size());
        for (std::size_t i = pieces_.size(); i-- > 0;) {
            filled_from_[i] = trim_start(pieces_[i]).empty() ? filled_from_[i + 1] : i;
            nonempty_from_[i] = pieces_[i].empty() ? nonempty_from_[i + 1] : i;
        }
    }

    // The element's text content, trimmed and capped at kMaxLabelBytes.
    // Reads no more of the text than the cap needs.
    std::optional<std::string> label(const GumboNode* element) const {
        constexpr std::size_t kEnough = kMaxLabelBytes + 4;  // the cap and one more character
        const auto found = runs_.find(element);
        if (found == runs_.end()) return std::nullopt;
        const auto [begin, end] = found->second;
        std::string text;
        // Leading white space is dropped, so the text starts at the first
        // piece that holds more; after it every piece adds something.
        for (std::size_t i = filled_from_[begin]; i < end; i = nonempty_from_[i + 1]) {
            std::string_view piece = pieces_[i];
            if (text.empty()) piece = trim_start(piece);
            const std::size_t room = kEnough - text.size();
            if (piece.size() >= room) {
                text.append(piece.substr(0, room));
                break;
            }
            text.append(piece);
        }
        std::string_view label = trim_end(text);
        if (label.size() > kMaxLabelBytes) {
            std::size_t cut = kMaxLabelBytes;
            while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
            label = trim_end(label.substr(0, cut));
        }
        if (label.empty()) return std::nullopt;
        return std::string(label);
    }

  private:
    std::vector<std::string_view> pieces_;
    std::vector<std::size_t> filled_from_;
    std::vector<std::size_t> nonempty_from_;
    std::unordered_map<const GumboNode*, std::pair<std::size_t, std::size_t>> runs_;
};

LinkProblem problem_of(const download_core::DomainError& error, bool has_base) {
    using K = download_core::DomainError::Kind;
    switch (error.kind) {
        case K::UnsupportedScheme:
            return {LinkProblem::Kind::UnsupportedScheme, error.scheme};
        case K::MissingHost:
            return {LinkProblem::Kind::MissingHost, {}};
        default:
            return {
                has_base ? LinkProblem::Kind::Malformed : LinkProblem::Kind::RelativeWithoutBase,
                {}};
    }
}

// The document's base address as a browser takes it: the href of the first
// `base` element that has one, resolved against the address the page came
// from; `fallback` when there is no such element, its href does not parse
// or names a data: or javascript: address.
std::optional<whatwg::Url> document_base(const GumboNode* document, const whatwg::Url* fallback) {
    const char* href = nullptr;
    walk(document, [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BASE &&
            node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML)
            href = attribute(node, "href");
        return href == nullptr;
    });
    if (href != nullptr) {
        // Browsers ignore a data: or javascript: base: it would leave every
        // relative link unresolvable.
        auto parsed = whatwg::parse(trim(href), fallback);
        if (parsed && parsed->scheme != "data" && parsed->scheme != "javascript")
            return std::move(*parsed);
    }
    if (fallback != nullptr) return *fallback;
    return std::nullopt;
}

}  // namespace

std::string_view as_str(LinkProblem::Kind kind) {
    using K = LinkProblem::Kind;
    static constexpr enum_text::Table<LinkProblem::Kind, 4> kKinds = {{
        {K::UnsupportedScheme, "unsupportedScheme"},
        {K::RelativeWithoutBase, "relativeWithoutBase"},
        {K::Malformed, "malformed"},
        {K::MissingHost, "missingHost"},
    }};
    static_assert(enum_text::is_ordered_and_distinct(kKinds));
    return enum_text::name(kKinds, kind, "malformed");
}

CollectedLinks collect_links_from_html(std::string_view html, const whatwg::Url* base) {
    return collect_links_from_html(html, base, kParseTimeLimit);
}

CollectedLinks collect_links_from_html(std::string_view html, const whatwg::Url* base,
                                       std::chrono::milliseconds time_limit) {
    const std::size_t budget = html.size() > kMinParseBudget / kParseBytesPerByte
                                   ? html.size() * kParseBytesPerByte
                                   : kMinParseBudget;
    // Frees the document, never gumbo_destroy_output.
    GumboMemory memory(budget, time_limit);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // parse errors are of no use here; don't keep them
    options.allocator = &GumboMemory::allocate;
    options.deallocator = &GumboMemory::deallocate;
    options.userdata = &memory;
    const GumboOutput* doc = parse_within(options, html, memory);

    CollectedLinks result;
    if (!doc) {
        (memory.out_of_time() ? result.beyond_time : result.beyond_memory) = true;
        return result;
    }
    std::unordered_set<std::string> seen;
    std::size_t address_bytes = 0;
    const DocumentText texts(doc->document);
    const auto document_url = document_base(doc->document, base);
    base = document_url ? &*document_url : nullptr;

    walk(doc->document, [&](const GumboNode* node) {
        const auto selected = selected_kind(node);
        if (!selected) return true;
        const char* value = attribute(node, selected->second);
        if (value == nullptr) return true;
        const std::string_view raw = trim(value);
        if (raw.empty()) return true;

        CollectedLink link;
        link.raw = std::string(raw);
        link.element = selected->first;
        auto parsed = base != nullptr ? download_core::parse_source_url_with_base(*base, raw)
                                      : download_core::parse_source_url(raw);
        if (parsed) {
            link.url = parsed->href();
            link.address = std::move(*parsed);
        } else {
            link.url = link.raw;
            link.problem = problem_of(parsed.error(), base != nullptr);
        }

        if (seen.contains(link.url)) return true;  // the first occurrence wins
        if (result.links.size() >= kMaxLinks ||
            address_bytes + link.url.size() > kMaxLinkAddressBytes) {
            result.truncated = true;
            return false;  // the rest of the document is not examined
        }
        address_bytes += link.url.size();
        seen.insert(link.url);
        link.label = texts.label(node);
        result.links.push_back(std::move(link));
        return true;
    });
    return result;
}

}  // namespace download_probe::html_fetch
