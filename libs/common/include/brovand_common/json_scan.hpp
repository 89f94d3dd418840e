#pragma once
// Byte-by-byte scans of JSON text that must see structure (brackets, braces)
// without parsing: the one rule of where a string starts and ends.

namespace brovand_common::json {

// Follows a scan through the text's strings: a quote outside a string opens
// one; inside, a backslash escapes the next byte and an unescaped quote
// closes it.
class StringScan {
public:
    // Takes the next byte; true when it belongs to a string (its quotes
    // included), so that the caller does not read it as structure.
    bool in_string(char c) {
        if (m_in_string) {
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_in_string = false;
            }
            return true;
        }
        if (c == '"') {
            m_in_string = true;
            return true;
        }
        return false;
    }

private:
    bool m_in_string = false;
    bool m_escaped = false;
};

}  // namespace brovand_common::json
