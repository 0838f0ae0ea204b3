/*
 * Parses JSON text into a tree of Value nodes and lets callers search and describe them.
 * parse_json runs the nlohmann SAX parser over a Builder, whose callbacks put each value into the
 * innermost open container on the stack, or at the root. A callback that returns false stops the
 * parse, and its error text becomes the result. Repeated keys all stay in the tree, so readers can
 * detect them.
 */
#include "contract/json_value.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace contract {

namespace {

// Builds a Value from the parser's events; the containers under
// construction sit on an explicit stack.
class Builder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Value root;
    std::string error;

    bool null() override { return put(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = b;
        return put(std::move(v));
    }
    // The parser sends integers with a minus sign here and the rest to number_unsigned. Testing n
    // < 0 stores -0 as Unsigned 0, so Signed holds only negative values.
    bool number_integer(number_integer_t n) override {
        Value v;
        if (n < 0) {
            v.kind = Value::Kind::Signed;
            v.signed_value = n;
        } else {
            v.kind = Value::Kind::Unsigned;
            v.unsigned_value = static_cast<std::uint64_t>(n);
        }
        return put(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) override {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = n;
        return put(std::move(v));
    }
    // Keeps the text as written instead of the rounded double. An integer too big for 64 bits,
    // such as 18446744073709551616, also lands here, because the parser falls back to floating
    // point.
    bool number_float(number_float_t, const string_t& written) override {
        Value v;
        v.kind = Value::Kind::Number;
        v.text = written;
        return put(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return put(std::move(v));
    }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override {
        Value v;
        v.kind = Value::Kind::Object;
        return open(std::move(v));
    }
    // Adds a Null placeholder, which slot() hands out for the value that follows.
    bool key(string_t& k) override {
        stack_.back()->members.push_back(Member{std::move(k), Value{}});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Value v;
        v.kind = Value::Kind::Array;
        return open(std::move(v));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

  private:
    // Where the next value goes: the root, the last key's slot or a new
    // array element.
    Value* slot() {
        if (stack_.empty()) return &root;
        Value* top = stack_.back();
        if (top->kind == Value::Kind::Object) return &top->members.back().value;
        top->items.emplace_back();
        return &top->items.back();
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        // Checked before slot(), so a refused container adds nothing to the tree. With a limit of
        // 2, [[1]] parses and [[[ stops at the third bracket; scalars don't count.
        if (stack_.size() >= kMaxJsonDepth) {
            error = "the value is nested too deeply";
            return false;
        }
        // The container must be in the tree before its address is pushed, since its children are
        // written through that pointer.
        Value* target = slot();
        *target = std::move(v);
        stack_.push_back(target);
        return true;
    }

    // Pointers stay valid: only the innermost container grows.
    std::vector<Value*> stack_;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
    // With repeated keys the first one wins.
    for (const auto& member : members) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

std::expected<Value, std::string> parse_json(std::string_view text) {
    Builder builder;
    const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON")
                                                     : std::move(builder.error));
    }
    // root is a member, so without the explicit move it would be copied.
    return std::move(builder.root);
}

std::string_view describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Boolean:
            return "a boolean";
        case Value::Kind::Signed:
        case Value::Kind::Unsigned:
            return "an integer";
        case Value::Kind::Number:
            return "a number that is not an integer";
        case Value::Kind::String:
            return "a string";
        case Value::Kind::Array:
            return "an array";
        case Value::Kind::Object:
            return "an object";
    }
    return "a value";
}

}  // namespace contract
