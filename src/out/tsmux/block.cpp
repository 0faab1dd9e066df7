// block.cpp - media blocks of the TS multiplexer, their FIFOs and chains, the bit writer and the
// language table. Nothing here locks: every structure belongs to one multiplexer.
#include "tsmux/block.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t block_extra = 96;    // 32 headroom + up to 31 alignment + 32 tail
constexpr size_t block_max = 0xFFFFFF68;
// Spare bytes behind the payload that block_realloc tolerates before it moves the data to a
// smaller block.
constexpr size_t block_slack_max = 2048;

// Takes the place of release_fn in a released block, so that a second release aborts instead of
// freeing the memory again.
void block_released_twice(tsm_block *b)
{
    fprintf(stderr, "block %p released twice\n", (void *)b);
    abort();
}

uint8_t *aligned_payload(uint8_t *start)
{
    // Rounds up to a multiple of 32 that is at least 32 bytes past start. A start ending in 16
    // gives 16 + 63 = 79, cut to 64: 48 bytes of headroom, and 48 of the 96 extra bytes remain
    // behind the payload.
    return (uint8_t *)(((uintptr_t)start + 63) & ~(uintptr_t)31);
}

// Leaves next out on purpose, so that a copy is never linked into the original's chain.
void copy_meta(tsm_block *to, const tsm_block *from)
{
    to->flags = from->flags;
    to->pts = from->pts;
    to->dts = from->dts;
    to->length = from->length;
}

} // namespace

// Header and buffer are one allocation, so one free releases both. The payload is not initialised,
// and size 0 gives a valid empty block. Null means too large or out of memory.
tsm_block *block_create(size_t size)
{
    if (size >= block_max)
        return nullptr;
    tsm_block *b = (tsm_block *)malloc(sizeof(tsm_block) + size + block_extra);
    if (!b)
        return nullptr;
    b->next = nullptr;
    b->start = (uint8_t *)(b + 1);
    b->capacity = size + block_extra;
    b->payload = aligned_payload(b->start);
    b->payload_size = size;
    b->flags = 0;
    b->pts = b->dts = b->length = 0;
    b->release_fn = block_release_default;
    return b;
}

void block_release_default(tsm_block *b)
{
    assert(b->start == (unsigned char *)(b + 1));
    // Repeats the assert for builds with NDEBUG, where assert disappears. A start that is not
    // right behind the header means the block did not come from block_create.
    if (b->start != (unsigned char *)(b + 1))
        abort();
    // Follows next as well, so blocks still linked behind this one must be valid when it is
    // released.
    block_check(b);
    // volatile: the store must survive the free that follows, or a second release goes unseen
    *(void (*volatile *)(tsm_block *)) & b->release_fn = block_released_twice;
    free(b);
}

// Checks a whole chain, not just one block, and aborts on the first whose payload leaves its
// buffer. Null passes as an empty chain.
void block_check(const tsm_block *b)
{
    for (; b; b = b->next) {
        bool ok = b->start <= b->payload && b->payload + b->payload_size <= b->start + b->capacity &&
                  b->release_fn != nullptr;
        if (!ok) {
            fprintf(stderr, "src/tsmux/block: block %p out of bounds\n", (const void *)b);
            abort();
        }
    }
}

// Resizes a payload at both ends. A positive prebody adds bytes in front, a negative one drops
// them, and body is the wanted size counted from the old payload start: 100 bytes with (10, 100)
// become 110, with (-4, 100) they become 96. It consumes b, even on failure. Use it on an unlinked
// block: the result may be another block with no next, and a FIFO's byte count would not follow.
tsm_block *block_realloc(tsm_block *b, ptrdiff_t prebody, size_t body)
{
    block_check(b);
    // Nothing would remain, as with (-10, 10). The null returned here means emptied, not out of
    // memory.
    if (prebody <= 0 && (ptrdiff_t)body <= -prebody) {
        block_release(b);
        return nullptr;
    }
    size_t needed = (size_t)((ptrdiff_t)body + prebody);
    // The cut reaches past the old data: 20 bytes with (-30, 50) leave 20 new ones and none of the
    // old.
    if (prebody <= 0 && (ptrdiff_t)b->payload_size <= -prebody) {
        // nothing of the old payload survives
        if (needed <= b->capacity) {
            // Splits the spare room evenly between front and back: 20 bytes in a capacity of 116
            // start at offset 48. This start need not be 32-byte aligned.
            b->payload = b->start + (b->capacity - needed) / 2;
            b->payload_size = needed;
            return b;
        }
        tsm_block *n = block_create(needed);
        if (!n) {
            block_release(b);
            return nullptr;
        }
        // The content is gone, but the flags and times carry over to the new block.
        copy_meta(n, b);
        block_release(b);
        return n;
    }
    if (prebody < 0) {
        // Dropping from the front only moves the start; no bytes are copied. From here on prebody
        // is zero or positive.
        b->payload += -prebody;
        b->payload_size -= (size_t)-prebody;
        // The cast value wraps, so this unsigned addition subtracts: 100 with -4 gives 96.
        body += (size_t)prebody;    // body counted the dropped bytes
        prebody = 0;
    }
    // Cut before any copying, so the memcpy calls below never take more than the new body can
    // hold.
    if (body < b->payload_size)
        b->payload_size = body;
    size_t headroom = (size_t)(b->payload - b->start);
    // Counted from the payload's start, so it includes the payload and can be compared with body
    // directly.
    size_t tailroom = (size_t)(b->start + b->capacity - b->payload);
    // A 100-byte payload at offset 48 of 196 has 48 bytes in front and 148 from its start. Adding
    // 10 in front fits in place; adding 60 needs a new block.
    if (headroom < (size_t)prebody || tailroom < body) {
        tsm_block *n = block_create((size_t)prebody + body);
        if (!n) {
            block_release(b);
            return nullptr;
        }
        // Leaves the first prebody bytes free for the caller to fill.
        memcpy(n->payload + prebody, b->payload, b->payload_size);
        copy_meta(n, b);
        block_release(b);
        return n;
    }
    // Cannot wrap, since a tailroom below body was handled above. Cutting a 4100-byte block at
    // offset 48 to 1000 leaves 4148 - 1000 = 3148 spare bytes, so the data moves to a smaller
    // block.
    if (tailroom - body > block_slack_max) {
        // give the memory back: the old block is kept when that fails
        tsm_block *n = block_create((size_t)prebody + body);
        if (n) {
            memcpy(n->payload + prebody, b->payload, b->payload_size);
            copy_meta(n, b);
            block_release(b);
            return n;
        }
    }
    // Grows in place. The added bytes, in front or behind, hold whatever was there before, so the
    // caller must write them.
    b->payload -= prebody;
    b->payload_size = (size_t)prebody + body;
    return b;
}

// Copies one block only, not those linked behind it, and b must not be null. The copy has its own
// buffer and is released separately.
tsm_block *block_duplicate(const tsm_block *b)
{
    tsm_block *n = block_create(b->payload_size);
    if (!n)
        return nullptr;
    memcpy(n->payload, b->payload, b->payload_size);
    copy_meta(n, b);
    return n;
}

void block_chain_release(tsm_block *b)
{
    while (b) {
        // Read before the release, which may free the block.
        tsm_block *next = b->next;
        block_release(b);
        b = next;
    }
}

block_fifo *block_fifo_new()
{
    block_fifo *f = (block_fifo *)malloc(sizeof(block_fifo));
    if (!f)
        return nullptr;
    f->first = nullptr;
    // last is the address of the pointer that the next put fills, first itself while the FIFO is
    // empty. Put therefore needs no special case for an empty FIFO, but the struct must not be
    // copied or moved by value.
    f->last = &f->first;
    f->tail = nullptr;
    f->count = 0;
    f->bytes = 0;
    return f;
}

// Takes over a single block or a whole chain and leaves last and tail at its end. Null changes
// nothing.
void block_fifo_put(block_fifo *f, tsm_block *chain)
{
    if (!chain)
        return;
    *f->last = chain;
    for (tsm_block *b = chain; b; b = b->next) {
        f->count++;
        // Counted at the size of this moment: a block resized while queued would make the
        // subtraction in block_fifo_get wrong.
        f->bytes += b->payload_size;
        f->tail = b;
        f->last = &b->next;
    }
}

// Removes the oldest block and hands it to the caller, who must release it. Null when empty.
tsm_block *block_fifo_get(block_fifo *f)
{
    tsm_block *b = f->first;
    if (!b)
        return nullptr;
    f->first = b->next;
    if (!f->first) {
        // Without this, last would point into the block just handed out, and the next put would
        // write there.
        f->last = &f->first;
        f->tail = nullptr;
    }
    f->count--;
    f->bytes -= b->payload_size;
    // Unlinked, so that the caller holds one block and not the rest of the queue.
    b->next = nullptr;
    return b;
}

// Releases the blocks but keeps the FIFO ready for new ones.
void block_fifo_empty(block_fifo *f)
{
    block_chain_release(f->first);
    f->first = nullptr;
    f->last = &f->first;
    f->tail = nullptr;
    f->count = 0;
    f->bytes = 0;
}

void block_fifo_free(block_fifo *f)
{
    if (!f)
        return;
    block_fifo_empty(f);
    free(f);
}

// Must run before the first append, which writes through last. As with the FIFO, last points into
// the struct itself, so the chain must stay where it is.
void block_chain_init(block_chain *c)
{
    c->count = 0;
    c->first = nullptr;
    c->last = &c->first;
}

// Joins a block or a chain to the end and takes it over. Unlike the FIFO it keeps a block count
// but no byte count.
void block_chain_append(block_chain *c, tsm_block *chain)
{
    if (!chain)
        return;
    *c->last = chain;
    for (tsm_block *b = chain; b; b = b->next) {
        c->count++;
        c->last = &b->next;
    }
}

tsm_block *block_chain_get(block_chain *c)
{
    tsm_block *b = c->first;
    if (!b)
        return nullptr;
    c->first = b->next;
    // The same reset as in the FIFO: last must not keep pointing into the block that leaves.
    if (!c->first)
        c->last = &c->first;
    c->count--;
    b->next = nullptr;
    return b;
}

// The init afterwards drops the pointers to the released blocks and makes the chain usable again.
void block_chain_clean(block_chain *c)
{
    block_chain_release(c->first);
    block_chain_init(c);
}

// The position counts from 0: in a chain A, B, C position 2 marks C. Past the end nothing is
// marked, and the flags already set stay.
void block_chain_mark_header(block_chain *c, int position)
{
    tsm_block *b = c->first;
    for (int i = 0; b && i < position; i++)
        b = b->next;
    if (b)
        b->flags |= block_flag_header;
}

// Starts at the top bit of the first byte. A null buf makes the writer allocate and own its
// memory; a caller's buffer stays the caller's and must hold capacity bytes. Returns -1 only when
// the allocation fails.
int bit_writer_start(bit_writer *w, size_t capacity, uint8_t *buf)
{
    w->capacity = capacity;
    w->index = 0;
    w->mask = 0x80;
    w->owned = buf == nullptr;
    w->overflow = false;
    // At least one byte, because malloc(0) may return null, which would look like a failure.
    w->buf = buf ? buf : (uint8_t *)malloc(capacity ? capacity : 1);
    if (!w->buf)
        return -1;
    // Only the first byte is cleared here; each later one is cleared when the writer reaches it.
    if (capacity)
        w->buf[0] = 0;
    return 0;
}

// Writes the lowest bits of value, highest first, so bits may be at most 64. Writing 3 bits of 5
// (101) at the start of a byte gives 0xA0 and leaves the mask at 0x10.
void bit_writer_write(bit_writer *w, int bits, uint64_t value)
{
    while (bits > 0) {
        if (w->index >= w->capacity) {
            // The bits that fitted stay in the buffer and the rest are lost. The flag stays set
            // until the next start, so one check after a series of writes is enough.
            w->overflow = true;
            return;
        }
        bits--;
        if ((value >> bits) & 1)
            w->buf[w->index] |= w->mask;
        else
            w->buf[w->index] &= (uint8_t)~w->mask;
        w->mask >>= 1;
        if (w->mask == 0) {
            w->index++;
            w->mask = 0x80;
            // The write may have filled the last byte; index then equals capacity, and there is no
            // next byte to clear.
            if (w->index < w->capacity)
                w->buf[w->index] = 0;
        }
    }
}

// Moves to the next byte boundary. The skipped bits are zero, because the byte was cleared when
// the writer entered it: after the 3 bits above it stays 0xA0 and index becomes 1. On a boundary
// nothing happens.
void bit_writer_align(bit_writer *w)
{
    if (w->mask == 0x80)
        return;
    w->index++;
    w->mask = 0x80;
    if (w->index < w->capacity)
        w->buf[w->index] = 0;
}

void bit_writer_free(bit_writer *w)
{
    // A caller's buffer is only forgotten. Calling this twice is harmless, since free accepts
    // null.
    if (w->owned)
        free(w->buf);
    w->buf = nullptr;
}

// Searched from the top to the row whose name is null, so that row must stay last.
static const iso639_lang iso639_table[] = {
    {"Abkhazian", "ab", "abk", "abk"},
    {"Afar", "aa", "aar", "aar"},
    {"Afrikaans", "af", "afr", "afr"},
    {"Akan", "ak", "aka", "aka"},
    {"Albanian", "sq", "sqi", "alb"},
    {"Amharic", "am", "amh", "amh"},
    {"Arabic", "ar", "ara", "ara"},
    {"Aragonese", "an", "arg", "arg"},
    {"Armenian", "hy", "hye", "arm"},
    {"Assamese", "as", "asm", "asm"},
    {"Avaric", "av", "ava", "ava"},
    {"Avestan", "ae", "ave", "ave"},
    {"Aymara", "ay", "aym", "aym"},
    {"Azerbaijani", "az", "aze", "aze"},
    {"Bambara", "bm", "bam", "bam"},
    {"Bashkir", "ba", "bak", "bak"},
    {"Basque", "eu", "eus", "baq"},
    {"Belarusian", "be", "bel", "bel"},
    {"Bengali", "bn", "ben", "ben"},
    {"Bihari languages", "bh", "bih", "bih"},
    {"Bislama", "bi", "bis", "bis"},
    {"Bokmål, Norwegian", "nb", "nob", "nob"},
    {"Bosnian", "bs", "bos", "bos"},
    {"Breton", "br", "bre", "bre"},
    {"Bulgarian", "bg", "bul", "bul"},
    {"Burmese", "my", "mya", "bur"},
    {"Catalan", "ca", "cat", "cat"},
    {"Central Khmer", "km", "khm", "khm"},
    {"Chamorro", "ch", "cha", "cha"},
    {"Chechen", "ce", "che", "che"},
    {"Chichewa", "ny", "nya", "nya"},
    {"Chinese", "zh", "zho", "chi"},
    {"Church Slavic", "cu", "chu", "chu"},
    {"Chuvash", "cv", "chv", "chv"},
    {"Cornish", "kw", "cor", "cor"},
    {"Corsican", "co", "cos", "cos"},
    {"Cree", "cr", "cre", "cre"},
    {"Croatian", "hr", "hrv", "hrv"},
    {"Czech", "cs", "ces", "cze"},
    {"Danish", "da", "dan", "dan"},
    {"Divehi", "dv", "div", "div"},
    {"Dutch", "nl", "nld", "dut"},
    {"Dzongkha", "dz", "dzo", "dzo"},
    {"English", "en", "eng", "eng"},
    {"Esperanto", "eo", "epo", "epo"},
    {"Estonian", "et", "est", "est"},
    {"Ewe", "ee", "ewe", "ewe"},
    {"Faroese", "fo", "fao", "fao"},
    {"Fijian", "fj", "fij", "fij"},
    {"Finnish", "fi", "fin", "fin"},
    {"French", "fr", "fra", "fre"},
    {"Fulah", "ff", "ful", "ful"},
    {"Gaelic", "gd", "gla", "gla"},
    {"Galician", "gl", "glg", "glg"},
    {"Ganda", "lg", "lug", "lug"},
    {"Georgian", "ka", "kat", "geo"},
    {"German", "de", "deu", "ger"},
    {"Greek, Modern (1453-)", "el", "ell", "gre"},
    {"Guarani", "gn", "grn", "grn"},
    {"Gujarati", "gu", "guj", "guj"},
    {"Haitian", "ht", "hat", "hat"},
    {"Hausa", "ha", "hau", "hau"},
    {"Hebrew", "he", "heb", "heb"},
    {"Herero", "hz", "her", "her"},
    {"Hindi", "hi", "hin", "hin"},
    {"Hiri Motu", "ho", "hmo", "hmo"},
    {"Hungarian", "hu", "hun", "hun"},
    {"Icelandic", "is", "isl", "ice"},
    {"Ido", "io", "ido", "ido"},
    {"Igbo", "ig", "ibo", "ibo"},
    {"Indonesian", "id", "ind", "ind"},
    {"Interlingua (International Auxiliary Language Association)", "ia", "ina", "ina"},
    {"Interlingue", "ie", "ile", "ile"},
    {"Inuktitut", "iu", "iku", "iku"},
    {"Inupiaq", "ik", "ipk", "ipk"},
    {"Irish", "ga", "gle", "gle"},
    {"Italian", "it", "ita", "ita"},
    {"Japanese", "ja", "jpn", "jpn"},
    {"Javanese", "jv", "jav", "jav"},
    {"Kalaallisut", "kl", "kal", "kal"},
    {"Kannada", "kn", "kan", "kan"},
    {"Kanuri", "kr", "kau", "kau"},
    {"Kashmiri", "ks", "kas", "kas"},
    {"Kazakh", "kk", "kaz", "kaz"},
    {"Kikuyu", "ki", "kik", "kik"},
    {"Kinyarwanda", "rw", "kin", "kin"},
    {"Kirghiz", "ky", "kir", "kir"},
    {"Komi", "kv", "kom", "kom"},
    {"Kongo", "kg", "kon", "kon"},
    {"Korean", "ko", "kor", "kor"},
    {"Kuanyama", "kj", "kua", "kua"},
    {"Kurdish", "ku", "kur", "kur"},
    {"Lao", "lo", "lao", "lao"},
    {"Latin", "la", "lat", "lat"},
    {"Latvian", "lv", "lav", "lav"},
    {"Limburgan", "li", "lim", "lim"},
    {"Lingala", "ln", "lin", "lin"},
    {"Lithuanian", "lt", "lit", "lit"},
    {"Luba-Katanga", "lu", "lub", "lub"},
    {"Luxembourgish", "lb", "ltz", "ltz"},
    {"Macedonian", "mk", "mkd", "mac"},
    {"Malagasy", "mg", "mlg", "mlg"},
    {"Malay", "ms", "msa", "may"},
    {"Malayalam", "ml", "mal", "mal"},
    {"Maltese", "mt", "mlt", "mlt"},
    {"Manx", "gv", "glv", "glv"},
    {"Maori", "mi", "mri", "mao"},
    {"Marathi", "mr", "mar", "mar"},
    {"Marshallese", "mh", "mah", "mah"},
    {"Mongolian", "mn", "mon", "mon"},
    {"Nauru", "na", "nau", "nau"},
    {"Navajo", "nv", "nav", "nav"},
    {"Ndebele, North", "nd", "nde", "nde"},
    {"Ndebele, South", "nr", "nbl", "nbl"},
    {"Ndonga", "ng", "ndo", "ndo"},
    {"Nepali", "ne", "nep", "nep"},
    {"Northern Sami", "se", "sme", "sme"},
    {"Norwegian", "no", "nor", "nor"},
    {"Norwegian Nynorsk", "nn", "nno", "nno"},
    {"Occitan (post 1500)", "oc", "oci", "oci"},
    {"Ojibwa", "oj", "oji", "oji"},
    {"Oriya", "or", "ori", "ori"},
    {"Oromo", "om", "orm", "orm"},
    {"Ossetian", "os", "oss", "oss"},
    {"Pali", "pi", "pli", "pli"},
    {"Panjabi", "pa", "pan", "pan"},
    {"Persian", "fa", "fas", "per"},
    {"Polish", "pl", "pol", "pol"},
    {"Portuguese", "pt", "por", "por"},
    {"Pushto", "ps", "pus", "pus"},
    {"Quechua", "qu", "que", "que"},
    {"Romanian", "ro", "ron", "rum"},
    {"Romansh", "rm", "roh", "roh"},
    {"Rundi", "rn", "run", "run"},
    {"Russian", "ru", "rus", "rus"},
    {"Samoan", "sm", "smo", "smo"},
    {"Sango", "sg", "sag", "sag"},
    {"Sanskrit", "sa", "san", "san"},
    {"Sardinian", "sc", "srd", "srd"},
    {"Serbian", "sr", "srp", "srp"},
    {"Shona", "sn", "sna", "sna"},
    {"Sichuan Yi", "ii", "iii", "iii"},
    {"Sindhi", "sd", "snd", "snd"},
    {"Sinhala", "si", "sin", "sin"},
    {"Slovak", "sk", "slk", "slo"},
    {"Slovenian", "sl", "slv", "slv"},
    {"Somali", "so", "som", "som"},
    {"Sotho, Southern", "st", "sot", "sot"},
    {"Spanish", "es", "spa", "spa"},
    {"Sundanese", "su", "sun", "sun"},
    {"Swahili", "sw", "swa", "swa"},
    {"Swati", "ss", "ssw", "ssw"},
    {"Swedish", "sv", "swe", "swe"},
    {"Tagalog", "tl", "tgl", "tgl"},
    {"Tahitian", "ty", "tah", "tah"},
    {"Tajik", "tg", "tgk", "tgk"},
    {"Tamil", "ta", "tam", "tam"},
    {"Tatar", "tt", "tat", "tat"},
    {"Telugu", "te", "tel", "tel"},
    {"Thai", "th", "tha", "tha"},
    {"Tibetan", "bo", "bod", "tib"},
    {"Tigrinya", "ti", "tir", "tir"},
    {"Tonga (Tonga Islands)", "to", "ton", "ton"},
    {"Tsonga", "ts", "tso", "tso"},
    {"Tswana", "tn", "tsn", "tsn"},
    {"Turkish", "tr", "tur", "tur"},
    {"Turkmen", "tk", "tuk", "tuk"},
    {"Twi", "tw", "twi", "twi"},
    {"Uighur", "ug", "uig", "uig"},
    {"Ukrainian", "uk", "ukr", "ukr"},
    {"Urdu", "ur", "urd", "urd"},
    {"Uzbek", "uz", "uzb", "uzb"},
    {"Venda", "ve", "ven", "ven"},
    {"Vietnamese", "vi", "vie", "vie"},
    {"Volapük", "vo", "vol", "vol"},
    {"Walloon", "wa", "wln", "wln"},
    {"Welsh", "cy", "cym", "wel"},
    {"Western Frisian", "fy", "fry", "fry"},
    {"Wolof", "wo", "wol", "wol"},
    {"Xhosa", "xh", "xho", "xho"},
    {"Yiddish", "yi", "yid", "yid"},
    {"Yoruba", "yo", "yor", "yor"},
    {"Zhuang", "za", "zha", "zha"},
    {"Zulu", "zu", "zul", "zul"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Returned instead of null, so the result of a lookup can be read without a check.
static const iso639_lang iso639_unknown = {"Unknown", "??", "???", "???"};

// Compares without regard to case and returns a pointer to static data that must not be freed.
// Null, empty and unmatched codes give the unknown entry.
const iso639_lang *iso639_lookup(const char *code)
{
    if (!code || !*code)
        return &iso639_unknown;
    size_t n = strlen(code);
    for (const iso639_lang *l = iso639_table; l->name; l++) {
        // Exactly two characters are compared with the two-letter code, and any other length by
        // its first three characters: EN, eng and english all find English, while a lone e finds
        // nothing.
        if (n == 2 ? strcasecmp(l->iso639_1, code) == 0 : strncasecmp(l->iso639_2b, code, 3) == 0)
            return l;
    }
    return &iso639_unknown;
}
