/*
 * Builds a Node tree from one JSON text, with Builder as the handler of nlohmann's SAX parser.
 * Scalars go through put; containers go through open and close, which keep a stack of pointers to
 * the containers still open. The top of that stack receives the next value, and an empty stack
 * means the value is the root. After the parse, take gives either the root or the reason it
 * failed.
 */
#include "json_tree.hpp"

#include <nlohmann/json.hpp>

namespace browser_native_host::json_tree {

namespace {

// Builds the tree as the parser reports tokens. Returning false stops the
// parse; the parser then reports no error of its own to us.
Node of(Node::Kind kind) {
    Node node;
    node.kind = kind;
    return node;
}

class Builder {
  public:
    using json = nlohmann::json;

    bool null() { return put(Node{}); }
    bool boolean(bool value) {
        Node node = of(Node::Kind::Boolean);
        node.boolean = value;
        return put(std::move(node));
    }
    bool number_integer(json::number_integer_t value) {
        // Zero counts as Unsigned, so "-0", which the parser reports here, ends up as Unsigned 0
        // and a Signed node is always below zero.
        Node node = of(value < 0 ? Node::Kind::Signed : Node::Kind::Unsigned);
        if (value < 0)
            node.signed_value = value;
        else
            node.unsigned_value = static_cast<std::uint64_t>(value);
        return put(std::move(node));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Node node = of(Node::Kind::Unsigned);
        node.unsigned_value = value;
        return put(std::move(node));
    }
    // Only the kind is kept, which is enough for an integer reader to refuse 1.0 or 1e3.
    bool number_float(json::number_float_t, const json::string_t&) {
        return put(of(Node::Kind::Float));
    }
    bool string(json::string_t& value) {
        Node node = of(Node::Kind::String);
        node.text = std::move(value);
        return put(std::move(node));
    }
    bool binary(json::binary_t&) { return fail("binary value"); }

    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(json::string_t& name) {
        // The name waits here until place moves it into the parent with its value, so a nested
        // object can reuse the field for its own keys.
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

    std::expected<Node, std::string> take(bool parsed) {
        if (!error_.empty()) return std::unexpected(std::move(error_));
        if (!parsed || !done_) return std::unexpected(std::string("not one JSON value"));
        return std::move(root_);
    }

  private:
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    // Places a value at the current position; returns where it went.
    Node* place(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            done_ = true;
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            // This may move earlier siblings, but those are closed: in [[1],[2]] the first inner
            // array has left the stack before the second is placed.
            parent.items.push_back(std::move(node));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(key_), std::move(node));
        return &parent.members.back().second;
    }

    bool put(Node node) {
        place(std::move(node));
        return true;
    }

    bool open(Node::Kind kind) {
        // With 126 containers open one more is allowed; with 127 it is refused. The bound also
        // limits the recursion when the tree is destroyed.
        if (stack_.size() + 1 > kMaxDepth) return fail("nested too deep");
        // The parent is not written to again until this container closes,
        // so the pointer into its vector stays valid.
        Node* container = place(of(kind));
        // place marked a root container as done; it is not, until close empties the stack.
        done_ = false;
        stack_.push_back(container);
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (stack_.empty()) done_ = true;
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string key_;
    std::string error_;
    bool done_ = false;
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view payload) {
    Builder builder;
    // Strict: anything but white space after the value is an error.
    const bool parsed =
        nlohmann::json::sax_parse(payload, &builder, nlohmann::json::input_format_t::json, true);
    return builder.take(parsed);
}

}  // namespace browser_native_host::json_tree
