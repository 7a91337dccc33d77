// FITS headers that carry cards of another header: a frame's capture cards
// (exposure, filter, temperature, ...) and HISTORY lines, after the
// writer's own cards. Such a header may run over several blocks; the
// reader takes it whole, since every block is text and the last holds END.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <string_view>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/util.h"

namespace {

constexpr int kCard = 80;
constexpr int kCardsPerBlock = 36;
constexpr int kBlock = kCard * kCardsPerBlock;
// Room for a header far beyond any capture program's: a bound on what a
// file or a caller can make us allocate.
constexpr int kMaxCards = 100000;
constexpr int kHistoryText = kCard - 8;  // after "HISTORY "

const unsigned char *bytes(const char *cards, int i)
{
    return reinterpret_cast<const unsigned char *>(cards) + static_cast<size_t>(kCard) * i;
}

// The keyword in columns 1 to 8, as other FITS readers take it.
std::string_view column_keyword(const unsigned char *card)
{
    std::string_view k(reinterpret_cast<const char *>(card), 8);
    size_t end = k.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : k.substr(0, end + 1);
}

template <size_t N>
bool one_of(std::string_view k, const std::string_view (&names)[N])
{
    for (std::string_view n : names)
        if (k == n)
            return true;
    return false;
}

constexpr std::string_view kWriterKeywords[] = {"SIMPLE", "BITPIX",  "NAXIS",   "NAXIS1", "NAXIS2",
                                                "BSCALE", "BZERO",   "DATAMIN", "DATAMAX", "END"};
constexpr std::string_view kChecksumKeywords[] = {"CHECKSUM", "DATASUM"};

// Cards the writer writes itself, or that the reader would interpret: a
// carried copy would contradict the new header or change how it loads.
bool writer_card(const unsigned char *card)
{
    return one_of(fits_card_keyword(card), kWriterKeywords) ||
           one_of(column_keyword(card), kWriterKeywords) ||
           fits_timestamp_card(card);
}

bool printable_card(const unsigned char *card)
{
    for (int i = 0; i < kCard; i++)
        if (card[i] < 0x20 || card[i] > 0x7E)
            return false;
    return true;
}

bool blank_card(const unsigned char *card)
{
    for (int i = 0; i < kCard; i++)
        if (card[i] != ' ')
            return false;
    return true;
}

char *copy_cards(const std::string &cards)
{
    char *out = static_cast<char *>(Malloc(static_cast<int>(cards.size()) + 1));
    memcpy(out, cards.data(), cards.size());
    out[cards.size()] = '\0';
    return out;
}

}  // namespace

int write_fits_header_cards(FILE *f, Image *img, const char *cards, int ncards)
{
    if (ncards < 0 || ncards > kMaxCards || (ncards > 0 && !cards)) {
        Print("write_fits_header_cards: %d cards cannot be written\n", ncards);
        return 0;
    }
    for (int i = 0; i < ncards; i++) {
        if (writer_card(bytes(cards, i)) || !printable_card(bytes(cards, i))) {
            Print("write_fits_header_cards: card %d is not one a header can carry: '%.8s'\n", i + 1,
                  cards + static_cast<size_t>(kCard) * i);
            return 0;
        }
    }

    unsigned char own[kFitsWriterCards * kCard];
    int k = fits_writer_cards(img, own);
    int total = k + ncards + 1;  // END included
    int blocks = (total + kCardsPerBlock - 1) / kCardsPerBlock;
    std::string header(static_cast<size_t>(blocks) * kBlock, ' ');
    memcpy(&header[0], own, static_cast<size_t>(k) * kCard);
    if (ncards > 0)
        memcpy(&header[static_cast<size_t>(k) * kCard], cards, static_cast<size_t>(ncards) * kCard);
    memcpy(&header[static_cast<size_t>(k + ncards) * kCard], "END", 3);

    // A failed write leaves its error on the stream; the caller names the
    // file, and may be one of several threads writing at once.
    return fwrite(header.data(), header.size(), 1, f) == 1 ? 1 : 0;
}

int read_fits_cards(FILE *f, char **cards, int *ncards)
{
    *cards = nullptr;
    *ncards = 0;
    long start = ftell(f);
    std::string header;
    unsigned char block[kBlock];
    if (fread(block, 1, kBlock, f) != static_cast<size_t>(kBlock)) {
        if (start >= 0)
            fseek(f, start, SEEK_SET);
        return 0;
    }
    header.assign(reinterpret_cast<const char *>(block), kBlock);

    // The reader's rule: END in the first block ends the header; without it,
    // further blocks of text up to the one holding END belong to it, and
    // without such an END the first block alone is the header.
    int end = -1;
    for (int i = 0; i < kCardsPerBlock && end < 0; i++)
        if (fits_end_card(block + i * kCard))
            end = i;
    if (end < 0 && start >= 0) {
        std::string more;
        while (end < 0 && more.size() / kCard + kCardsPerBlock < static_cast<size_t>(kMaxCards) &&
               fread(block, 1, kBlock, f) == static_cast<size_t>(kBlock) && fits_text_block(block)) {
            for (int i = 0; i < kCardsPerBlock && end < 0; i++)
                if (fits_end_card(block + i * kCard))
                    end = kCardsPerBlock + static_cast<int>(more.size() / kCard) + i;
            more.append(reinterpret_cast<const char *>(block), kBlock);
        }
        if (end >= 0)
            header += more;
    }
    if (start >= 0)
        fseek(f, start, SEEK_SET);

    int n = end >= 0 ? end : kCardsPerBlock;
    *cards = copy_cards(header.substr(0, static_cast<size_t>(n) * kCard));
    *ncards = n;
    return 1;
}

int select_carried_cards(const char *cards, int ncards, char **carried, int *ncarried)
{
    *carried = nullptr;
    *ncarried = 0;
    if (ncards < 0 || ncards > kMaxCards || (ncards > 0 && !cards))
        return 0;
    std::string kept;
    for (int i = 0; i < ncards; i++) {
        const unsigned char *card = bytes(cards, i);
        if (fits_end_card(card))
            break;
        // The data change, so their checksums no longer hold; a card that is
        // not text cannot stand in a valid header.
        if (writer_card(card) || one_of(column_keyword(card), kChecksumKeywords) ||
            blank_card(card) || !printable_card(card))
            continue;
        kept.append(reinterpret_cast<const char *>(card), kCard);
    }
    *carried = copy_cards(kept);
    *ncarried = static_cast<int>(kept.size() / kCard);
    return 1;
}

int make_history_cards(const char *text, char **cards, int *ncards)
{
    *cards = nullptr;
    *ncards = 0;
    if (!text)
        return 0;
    // Header text is printable ASCII: other bytes (of a file name, say) are
    // written as \xNN, never cut between cards.
    std::string escaped;
    std::vector<bool> starts;  // where a character (or an escape) starts
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        starts.push_back(true);
        if (*p >= 0x20 && *p <= 0x7E) {
            escaped += static_cast<char>(*p);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            escaped += hex;
            starts.insert(starts.end(), 3, false);
        }
        if (escaped.size() > static_cast<size_t>(kHistoryText) * kMaxCards)
            return 0;
    }
    starts.push_back(true);
    // A text longer than a card goes on after a '/' or a space, the last
    // that fits: a path is never cut inside a folder's name. A name longer
    // than a card is cut where the card is full.
    std::string out;
    size_t at = 0;
    do {
        size_t end = escaped.size();
        if (end - at > static_cast<size_t>(kHistoryText)) {
            end = at + kHistoryText;
            while (end > at && !starts[end])
                end--;
            size_t cut = end;
            while (cut > at && escaped[cut - 1] != '/' && escaped[cut - 1] != ' ')
                cut--;
            if (cut > at)
                end = cut;
        }
        std::string card = "HISTORY " + escaped.substr(at, end - at);
        card.resize(kCard, ' ');
        out += card;
        at = end;
    } while (at < escaped.size());
    if (out.size() / kCard > static_cast<size_t>(kMaxCards))
        return 0;
    *cards = copy_cards(out);
    *ncards = static_cast<int>(out.size() / kCard);
    return 1;
}
