#pragma once

#include <QByteArray>

#include <optional>

namespace koratel::charset {

// The Encoding standard's encoder for an encoding whose converter in ICU departs from it
// (ISO-2022-JP, Shift_JIS, EUC-JP, Big5, GBK, gb18030). It keeps its state from one code point to the next, so one
// encoder takes a whole text.
class StandardEncoder final
{
public:
    // An encoder for which isValid() is false where ICU's converter is the one to use.
    explicit StandardEncoder(const QByteArray &encoding);
    bool isValid() const { return m_kind != Kind::None; }

    // Writes the bytes for one scalar value. For a character the encoding lacks it writes only
    // what brings the encoder back to its initial state, and returns the code point to report:
    // U+FFFD for the bytes that ISO-2022-JP refuses because they would switch its state.
    std::optional<char32_t> put(char32_t codePoint, QByteArray &out);
    // Returns to the initial state at the end of the text.
    void finish(QByteArray &out);

private:
    enum class Kind {
        None,
        Iso2022Jp,
        ShiftJis,
        EucJp,
        Big5,
        Gbk,
        Gb18030
    };
    enum class State {
        Ascii,
        Roman,
        Jis0208
    };

    std::optional<char32_t> putIso2022Jp(char32_t codePoint, QByteArray &out);
    std::optional<char32_t> putJis(char32_t codePoint, QByteArray &out) const;
    std::optional<char32_t> putGb18030(char32_t codePoint, QByteArray &out) const;

    Kind m_kind = Kind::None;
    State m_state = State::Ascii;
};

} // namespace koratel::charset
