// FITS cards and blocks as capture programs write them, for the fixtures of
// the tests, the benchmark's frames and the fuzz corpus. One copy; no test
// framework here.
#ifndef LEVELKIT_TESTS_SUPPORT_FITS_CARDS_H
#define LEVELKIT_TESTS_SUPPORT_FITS_CARDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lk {

// One 80-character card: keyword padded to 8, "= ", value right-justified
// to column 30, as capture programs write them.
inline std::string Card(const std::string &keyword, const std::string &value)
{
    char buf[81];
    snprintf(buf, sizeof buf, "%-8.8s= %20s", keyword.c_str(), value.c_str());
    std::string c(buf);
    c.resize(80, ' ');
    return c;
}

// A card taken as it is, padded with blanks to 80 characters.
inline std::string RawCard(std::string text)
{
    text.resize(80, ' ');
    return text;
}

// Cards joined and padded with blank cards to whole 2880-byte blocks.
inline std::string HeaderBlocks(const std::vector<std::string> &cards)
{
    std::string h;
    for (const auto &c : cards)
        h += c;
    if (h.size() % 2880)
        h.append(2880 - h.size() % 2880, ' ');
    return h;
}

inline std::vector<std::string> BasicCards(int bitpix, int w, int h, int bzero = -1)
{
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", std::to_string(bitpix)),
                                      Card("NAXIS", "2"), Card("NAXIS1", std::to_string(w)),
                                      Card("NAXIS2", std::to_string(h))};
    if (bzero >= 0)
        cards.push_back(Card("BZERO", std::to_string(bzero)));
    return cards;
}

// 16-bit samples as stored: big-endian, each already less BZERO.
inline std::string Samples16(const std::vector<int> &stored)
{
    std::string d;
    for (int v : stored) {
        uint16_t s = static_cast<uint16_t>(v);
        d += static_cast<char>(s >> 8);
        d += static_cast<char>(s & 0xFF);
    }
    return d;
}

inline std::string PadToBlock(std::string data)
{
    if (data.size() % 2880)
        data.append(2880 - data.size() % 2880, '\0');
    return data;
}

}  // namespace lk

#endif
