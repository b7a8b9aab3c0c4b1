// Crafted catalogues: 10,000 mutations of a catalogue that holds one row of
// every record kind and 10,000 of the generator's QCD catalogue (values
// replaced by other kinds and by extreme numbers, members removed and
// repeated, array elements reordered, values buried under deep nesting),
// most of them with every digest recomputed so that they reach the record
// readers, and mutations of a small catalogue the template-input reader
// accepts. Each is carried through conversion into the template input and
// must come out as a catalogue or as a refusal of the kinds the readers
// raise, and no step may allocate more than a bounded multiple of the
// document's size. Meant for the sanitizer build.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/recurrence/template_json/template_conversion.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"
#include "tests/core/recurrence/template_json/model_fixtures.hpp"
#include "tests/support/replaced_allocation.hpp"

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

void* replaced_allocate(std::size_t size) {
    if (g_tracking.load(std::memory_order_relaxed) && size > g_largest.load(std::memory_order_relaxed))
        g_largest.store(size, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

namespace corvesta::recurrence {
namespace {

using Rng = std::mt19937_64;

// A row of the catalogue: its table's member name and its position.
struct RowAt {
    std::string table;
    std::size_t row = 0;
};

// A value of the tree and the catalogue row it lies in: the table's member
// name (none for the root, the header and the table arrays themselves) and
// the row's position. The name points at the member key of the unchanged
// tree; one walk lists every value, and a copy of the key for each (most
// names are too long to be held inline) would be most of a mutation's time.
struct NodeAt {
    json::Value* value = nullptr;
    const std::string* table = nullptr;
    std::size_t row = 0;
};

// Every value of the tree, containers included, in document order.
void collect(json::Value& v, const std::string* table, std::size_t row, std::vector<NodeAt>& out, bool top = false) {
    out.push_back(NodeAt{&v, table, row});
    if (json::Array* a = v.as_array()) {
        for (json::Value& e : *a) collect(e, table, row, out);
    } else if (json::Object* o = v.as_object()) {
        // The object hands out its members read-only to guard the key
        // order; changing a member's value leaves that order intact.
        for (const json::Member& m : o->members()) {
            json::Value& value = const_cast<json::Value&>(m.value);
            if (top && m.key != "header" && value.is_array()) {
                out.push_back(NodeAt{&value, nullptr, 0});
                for (std::size_t i = 0; i < value.as_array()->size(); ++i)
                    collect((*value.as_array())[i], &m.key, i, out);
            } else {
                collect(value, table, row, out);
            }
        }
    }
}

json::Value random_scalar(Rng& rng) {
    switch (rng() % 12) {
        case 0: return json::Value(nullptr);
        case 1: return json::Value(rng() % 2 == 0);
        case 2: return json::Value(std::uint64_t{18446744073709551615u});
        case 3: return json::Value(std::int64_t{-9223372036854775807 - 1});
        case 4: return json::Value(static_cast<std::uint64_t>(rng() % 300));
        case 5: return json::Value(4294967296.0 * static_cast<double>(rng() % 5) + 0.5);
        case 6: return json::Value(1e308);
        case 7: return json::Value(std::string(rng() % 3 == 0 ? 0 : 64, 'a'));
        case 8: return json::Value("\xc3\xa9\"\\\x01");
        case 9: return json::Value(std::uint64_t{4294967295u});
        case 10: return json::Value(json::Array{});
        default: return json::Value(json::Object{});
    }
}

// Edits the value `at` names; returns the row it lay in, whose digest is
// then stale.
std::optional<RowAt> edit(const NodeAt at, Rng& rng) {
    // The row is named before the edit, which may move or remove its key.
    const std::optional<RowAt> changed = at.table ? std::optional<RowAt>(RowAt{*at.table, at.row}) : std::nullopt;
    json::Value& target = *at.value;
    switch (rng() % 6) {
        case 0:  // replace the value
            target = random_scalar(rng);
            return changed;
        case 1:  // remove a member or an element
            if (json::Object* o = target.as_object(); o != nullptr && !o->empty()) {
                const std::string key = o->members()[rng() % o->size()].key;
                o->erase(key);
            } else if (json::Array* a = target.as_array(); a != nullptr && !a->empty()) {
                a->erase(a->begin() + static_cast<std::ptrdiff_t>(rng() % a->size()));
            }
            return changed;
        case 2:  // repeat a member (document order) or an element
            if (json::Object* o = target.as_object(); o != nullptr && !o->empty()) {
                json::Member m = o->members()[rng() % o->size()];
                o->push_back(std::move(m.key), std::move(m.value));
            } else if (json::Array* a = target.as_array(); a != nullptr && !a->empty()) {
                a->push_back((*a)[rng() % a->size()]);
            }
            return changed;
        case 3:  // reorder
            if (json::Array* a = target.as_array(); a != nullptr && a->size() > 1)
                std::swap((*a)[0], (*a)[a->size() - 1]);
            return changed;
        case 4: {  // deep nesting, within the reader's budget once written out
            // Each level takes the one below by move: a braced list copies
            // its elements, which copied the nest (and the value at its
            // bottom, a whole table or catalogue at times) at every level.
            json::Value v = std::move(target);
            for (int i = 0; i < 100; ++i) {
                json::Array level;
                level.push_back(std::move(v));
                v = json::Value(std::move(level));
            }
            target = std::move(v);
            return changed;
        }
        default:  // an extra member
            if (json::Object* o = target.as_object()) o->insert_or_assign("zz_mutant", random_scalar(rng));
            else target = json::Value(json::Array{random_scalar(rng), random_scalar(rng)});
            return changed;
    }
}

// Mutates one value of the tree, drawn from all of them.
// `nodes` is the caller's, so that its storage serves every mutation.
std::optional<RowAt> mutate(json::Value& root, Rng& rng, std::vector<NodeAt>& nodes) {
    nodes.clear();
    collect(root, nullptr, 0, nodes, true);
    return edit(nodes[rng() % nodes.size()], rng);
}

// The base tree that the mutants whose edits all lie inside rows (nearly
// every one) are made of in place, and put back after each: a copy of the
// whole tree for every mutant was a quarter of the test's time. A row is
// edited as a copy of itself, the original set aside and moved back
// afterwards, so that every other value keeps its address and the list of
// the tree's values (`collect`'s, in document order) is walked once: a
// mutant's list is the base's with each edited row's range listed anew.
// The edits draw from that list exactly as `mutate` draws from the whole
// tree's, so a mutant is the same tree either way.
class InPlaceBase {
public:
    explicit InPlaceBase(const json::Value& base) : doc_(base) { collect(doc_, nullptr, 0, nodes_, true); }

    json::Value& doc() { return doc_; }

    // The value the next edit changes, drawn from the mutant's list as
    // `mutate` draws; nullptr when it lies outside every row, and the
    // caller starts over with a copy of the whole tree.
    const NodeAt* pick(Rng& rng) {
        std::size_t size = nodes_.size();
        for (const Edited& e : edited_) size = size - (e.end - e.begin) + e.nodes.size();
        // The list runs: base values, an edited row's, base values, ...
        std::size_t i = rng() % size;
        std::size_t consumed = 0;  // of the base's list
        for (std::size_t k = 0; k < edited_.size(); ++k) {
            const Edited& e = edited_[k];
            if (i < e.begin - consumed) break;
            i -= e.begin - consumed;
            if (i < e.nodes.size()) {
                last_ = k;
                return &edited_[k].nodes[i];
            }
            i -= e.nodes.size();
            consumed = e.end;
        }
        const std::size_t at = consumed + i;
        const NodeAt& node = nodes_[at];
        if (node.table == nullptr) return nullptr;
        // The first edit of this row: set the original aside, list its copy.
        const std::size_t begin = row_begin(at);
        Edited e{begin, row_end(begin), json::Value(), {}};
        json::Value& row = *nodes_[begin].value;
        e.original = std::move(row);
        row = e.original;
        collect(row, nodes_[begin].table, nodes_[begin].row, e.nodes);
        const auto place = std::lower_bound(edited_.begin(), edited_.end(), begin,
                                            [](const Edited& x, std::size_t b) { return x.begin < b; });
        last_ = static_cast<std::size_t>(place - edited_.begin());
        Edited& placed = *edited_.insert(place, std::move(e));
        return &placed.nodes[at - begin];
    }

    // Lists the values of the row the last pick lay in again, after its edit.
    void relist() {
        Edited& e = edited_[last_];
        e.nodes.clear();
        collect(*nodes_[e.begin].value, nodes_[e.begin].table, nodes_[e.begin].row, e.nodes);
    }

    // Edits `value` (outside the rows: the header) as a copy of itself.
    json::Value& take_out(json::Value& value) {
        set_aside_.push_back({&value, std::move(value)});
        value = set_aside_.back().original;
        return value;
    }

    // Puts the base back.
    void restore() {
        for (Edited& e : edited_) *nodes_[e.begin].value = std::move(e.original);
        edited_.clear();
        for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it) *it->at = std::move(it->original);
        set_aside_.clear();
    }

private:
    struct Edited {
        std::size_t begin = 0, end = 0;  // the row's range in the base's list
        json::Value original;
        std::vector<NodeAt> nodes;  // the edited copy's values
    };
    struct SetAside {
        json::Value* at = nullptr;
        json::Value original;
    };

    // The row's own value precedes its descendants, all naming the row.
    std::size_t row_begin(std::size_t at) const {
        while (at > 0 && nodes_[at - 1].table == nodes_[at].table && nodes_[at - 1].row == nodes_[at].row) --at;
        return at;
    }
    std::size_t row_end(std::size_t begin) const {
        std::size_t end = begin + 1;
        while (end < nodes_.size() && nodes_[end].table == nodes_[begin].table && nodes_[end].row == nodes_[begin].row)
            ++end;
        return end;
    }

    json::Value doc_;
    std::vector<NodeAt> nodes_;
    std::vector<Edited> edited_;  // by position in the base's list
    std::vector<SetAside> set_aside_;
    std::size_t last_ = 0;
};

// A SHA-256 state that can be copied part-way through a text (the engine's
// digests are one-shot or move-only): the mutants' canonical texts share
// long prefixes with the base's, whose states are kept and gone on from.
class Sha256State {
public:
    Sha256State() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
    }
    Sha256State(const Sha256State& other) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) std::abort();
    }
    Sha256State(Sha256State&&) noexcept = default;
    Sha256State& operator=(const Sha256State&) = delete;
    Sha256State& operator=(Sha256State&&) = delete;

    void update(std::string_view text) {
        if (EVP_DigestUpdate(ctx_.get(), text.data(), text.size()) != 1) std::abort();
    }

    std::string finish_hex() {
        Sha256Digest out{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size()) std::abort();
        return to_hex(out);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The two texts of a mutant whose edits all lie inside rows (nearly every
// mutant): the canonical text the catalogue digest is taken of and the
// compact text, each assembled from the base's text of the rows left alone
// and the edited rows written anew. The top-level members, their order and
// the table lengths are the base's then, and the header differs from it only
// in the digest (which the canonical text omits), so writing the whole
// document twice a mutant, most of the test's own time, is only needed for
// the rest. Every 64th mutant is checked against the writers themselves.
class RowSplicer {
public:
    explicit RowSplicer(const json::Value& base) {
        const json::Object& top = *base.as_object();
        const std::vector<json::Member>& members = top.members();
        for (const json::Member& m : members) {
            Piece p;
            p.key = m.key;
            json::write_ascii_json_string(m.key, p.canonical_key);
            json::write_json(json::Value(m.key), p.compact_key);
            p.header = m.key == "header" && m.value.is_object();
            p.table = !p.header && m.value.is_array();
            if (p.table) {
                for (const json::Value& row : *m.value.as_array()) {
                    p.canonical_rows.push_back(json::canonical_json(row));
                    p.compact_rows.push_back(json::to_json(row));
                }
            } else if (p.header) {
                json::Value header = m.value;
                while (header.as_object()->find("catalog_digest") != nullptr)
                    header.as_object()->erase("catalog_digest");
                p.canonical = json::canonical_json(header);
            } else {
                p.canonical = json::canonical_json(m.value);
            }
            pieces_.push_back(std::move(p));
        }
        for (std::size_t i = 0; i < pieces_.size(); ++i) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return pieces_[a].key < pieces_[b].key; });
        for (std::size_t i = 0; i + 1 < order_.size(); ++i)
            if (pieces_[order_[i]].key == pieces_[order_[i + 1]].key) usable_ = false;
        // The digest's states part-way through the base's canonical text, at
        // row starts some kStateStride bytes apart (the first at its start).
        std::string text;
        std::vector<std::vector<std::size_t>> row_offsets(pieces_.size());
        write_canonical(top, {}, text, &row_offsets);
        for (std::size_t k = 0; k < pieces_.size(); ++k) pieces_[k].row_offsets = std::move(row_offsets[k]);
        Sha256State running;
        std::size_t hashed = 0;
        states_.push_back(PrefixState{0, running});
        for (std::size_t k : order_)
            for (std::size_t offset : pieces_[k].row_offsets)
                if (offset - states_.back().offset >= kStateStride) {
                    running.update(std::string_view(text).substr(hashed, offset - hashed));
                    hashed = offset;
                    states_.push_back(PrefixState{offset, running});
                }
    }

    // False for a base with a repeated top-level key: every mutant then takes the writers.
    bool usable() const { return usable_; }

    // The canonical text of `doc` without its catalogue digest, `changed`
    // naming every row that may differ from the base's, in `out` (whose
    // storage the caller keeps for every mutant: a text of the QCD
    // catalogue's size grown anew for each was copied some five times
    // over and its pages faulted in afresh, under the sanitizers' allocator).
    void canonical(const json::Object& doc, const std::vector<RowAt>& changed, std::string& out) const {
        out.clear();
        write_canonical(doc, changed, out, nullptr);
    }
    std::string canonical(const json::Object& doc, const std::vector<RowAt>& changed) const {
        std::string out;
        canonical(doc, changed, out);
        return out;
    }

    // The SHA-256 (hex) of `text`, the canonical text of a mutant with
    // `changed` as canonical() takes them. Up to the first row that may
    // differ the text is the base's, so the digest goes on from the last
    // state of the base's text before that row: a mutant hashes on average
    // half the 168 KB of the QCD catalogue's text instead of all of it.
    std::string digest(std::string_view text, const std::vector<RowAt>& changed) const {
        std::size_t same = text.size();
        for (const RowAt& at : changed) same = std::min(same, row_offset(at));
        const auto after = std::upper_bound(states_.begin(), states_.end(), same,
                                            [](std::size_t at, const PrefixState& s) { return at < s.offset; });
        const PrefixState& from = *std::prev(after);
        Sha256State state(from.state);
        state.update(text.substr(from.offset));
        return state.finish_hex();
    }

    // The compact text of `doc` (the header written anew: it holds the
    // digest), in `out` as canonical() writes its text.
    std::string compact(const json::Object& doc, const std::vector<RowAt>& changed) const {
        std::string out;
        compact(doc, changed, out);
        return out;
    }
    void compact(const json::Object& doc, const std::vector<RowAt>& changed, std::string& out) const {
        out.clear();
        out += '{';
        for (std::size_t k = 0; k < pieces_.size(); ++k) {
            const Piece& p = pieces_[k];
            const json::Value& value = doc.members()[k].value;
            if (k > 0) out += ',';
            out += p.compact_key;
            out += ':';
            if (!p.table) {
                json::write_json(value, out);
                continue;
            }
            const json::Array& rows = *value.as_array();
            out += '[';
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i > 0) out += ',';
                if (is_changed(changed, p.key, i)) json::write_json(rows[i], out);
                else out += p.compact_rows[i];
            }
            out += ']';
        }
        out += '}';
    }

private:
    struct Piece {
        std::string key, canonical_key, compact_key, canonical;
        bool header = false, table = false;
        std::vector<std::string> canonical_rows, compact_rows;
        std::vector<std::size_t> row_offsets;  // in the base's canonical text
    };

    struct PrefixState {
        std::size_t offset = 0;  // the bytes of the base's canonical text it has taken
        Sha256State state;
    };

    static constexpr std::size_t kStateStride = 4096;

    // Where the row `at` names starts in the base's canonical text; 0 (hash
    // from the start) for a row the base does not hold.
    std::size_t row_offset(const RowAt& at) const {
        for (const Piece& p : pieces_)
            if (p.table && p.key == at.table) return at.row < p.row_offsets.size() ? p.row_offsets[at.row] : 0;
        return 0;
    }

    // Writes the canonical text as canonical() returns it; with `row_offsets`
    // (one list a piece), where each table row of it starts.
    void write_canonical(const json::Object& doc, const std::vector<RowAt>& changed, std::string& out,
                         std::vector<std::vector<std::size_t>>* row_offsets) const {
        out += '{';
        bool first = true;
        for (std::size_t k : order_) {
            const Piece& p = pieces_[k];
            if (!first) out += ',';
            first = false;
            out += p.canonical_key;
            out += ':';
            if (!p.table) {
                out += p.canonical;
                continue;
            }
            const json::Array& rows = *doc.members()[k].value.as_array();
            out += '[';
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i > 0) out += ',';
                if (row_offsets != nullptr) (*row_offsets)[k].push_back(out.size());
                if (is_changed(changed, p.key, i)) json::write_canonical_json(rows[i], out);
                else out += p.canonical_rows[i];
            }
            out += ']';
        }
        out += '}';
    }

    static bool is_changed(const std::vector<RowAt>& changed, const std::string& table, std::size_t row) {
        return std::any_of(changed.begin(), changed.end(),
                           [&](const RowAt& at) { return at.row == row && at.table == table; });
    }

    std::vector<Piece> pieces_;
    std::vector<std::size_t> order_;  // the members by key, as the canonical text lists them
    std::vector<PrefixState> states_;  // by offset, the first at 0
    bool usable_ = true;
};

struct Outcomes {
    std::size_t converted = 0, refused_by_parser = 0, refused_at_authentication = 0, refused_at_reading = 0,
                refused_at_conversion = 0, largest = 0, its_text = 0;
};

// `count` mutations of `base`, each carried as far as it goes: parse (a
// quarter of them), authentication, reading, conversion into the template
// input and its reader.
Outcomes run_mutations(const json::Value& base, std::uint64_t seed, int count) {
    Rng rng(seed);
    Outcomes o;
    std::vector<NodeAt> nodes;
    const RowSplicer splicer(base);
    // The splicer's texts of the base are the writers' own.
    EXPECT_EQ(splicer.compact(*base.as_object(), {}), json::to_json(base));
    EXPECT_EQ(sha256_hex(splicer.canonical(*base.as_object(), {})), semantic_catalog_digest(*base.as_object()));
    EXPECT_EQ(splicer.digest(splicer.canonical(*base.as_object(), {}), {}), semantic_catalog_digest(*base.as_object()));
    std::size_t spliced = 0;
    InPlaceBase in_place(base);
    json::Value copy;
    std::string canonical, text;  // a mutant's texts, in storage kept for all
    for (int n = 0; n < count; ++n) {
        const Rng at_start = rng;
        std::vector<RowAt> changed;
        bool in_rows = splicer.usable();
        if (in_rows) {
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const NodeAt* at = in_place.pick(rng);
                if (at == nullptr) {
                    in_rows = false;
                    break;
                }
                changed.push_back(*edit(*at, rng));
                in_place.relist();
            }
            if (!in_rows) {  // the same draws again, on a copy of the whole tree
                in_place.restore();
                rng = at_start;
                changed.clear();
            }
        }
        if (!in_rows) {
            copy = base;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e)
                if (auto row = mutate(copy, rng, nodes)) changed.push_back(*row);
        }
        json::Value& doc = in_rows ? in_place.doc() : copy;
        const bool checked = n % 64 == 0;
        if (doc.is_object() && rng() % 10 != 0) {
            // Only the rows the edits lay in have stale digests (a later edit
            // may have moved a row: then a neighbour is resealed instead and
            // the edited row is refused as stale, a mutant all the same).
            for (const RowAt& at : changed) {
                json::Value* rows = doc.as_object()->find(at.table);
                if (rows == nullptr || !rows->is_array() || at.row >= rows->as_array()->size()) continue;
                if (json::Object* record = (*rows->as_array())[at.row].as_object())
                    record->insert_or_assign("semantic_digest", semantic_row_digest(*record));
            }
            if (json::Value* h = doc.as_object()->find("header"); h != nullptr && h->is_object()) {
                if (in_rows) {
                    splicer.canonical(*doc.as_object(), changed, canonical);
                    const std::string digest = splicer.digest(canonical, changed);
                    if (checked) {
                        EXPECT_EQ(digest, semantic_catalog_digest(*doc.as_object())) << "mutation " << n;
                    }
                    in_place.take_out(*h).as_object()->insert_or_assign("catalog_digest", digest);
                } else {
                    test::seal_catalog(doc);
                }
            }
        }
        // A quarter of the documents take the text road (written out and
        // parsed again, which also resolves repeated keys as the parser
        // does); the rest are checked as the values they are.
        if (in_rows) {
            splicer.compact(*doc.as_object(), changed, text);
        } else {
            text.clear();
            json::write_json(doc, text);
        }
        if (in_rows) {
            ++spliced;
            if (checked) {
                EXPECT_EQ(text, json::to_json(doc)) << "mutation " << n;
            }
        }
        const bool text_road = n % 4 == 0;
        g_largest = 0;
        g_tracking = true;
        const Result<json::Value> parsed = text_road ? json::parse_value(text) : Result<json::Value>(json::Value());
        const json::Value* read = !text_road ? &doc : parsed ? &*parsed : nullptr;
        Status outcome;
        int stage = 0;
        if (read == nullptr) {
            stage = 1;
        } else if (Status auth = authenticate_semantic_catalog_json(*read); !auth) {
            stage = 2;
            outcome = auth;
        } else if (auto r = read_semantic_catalog_json(*read); !r) {
            stage = 3;
            outcome = fail(r.error());
        } else if (auto c = convert_semantic_catalog_to_template_input(*r); !c) {
            stage = 4;
            outcome = fail(c.error());
        } else {
            stage = 5;
        }
        g_tracking = false;
        if (in_rows) in_place.restore();
        if (checked) {
            EXPECT_TRUE(in_place.doc() == base) << "mutation " << n << " left the base edited";
        }
        const std::size_t largest = g_largest;
        if (largest > o.largest) {
            o.largest = largest;
            o.its_text = text.size();
        }
        // One allocation never exceeds a small multiple of the document.
        EXPECT_LE(largest, 8 * text.size() + 65536) << "mutation " << n;
        switch (stage) {
            case 1: ++o.refused_by_parser; break;
            case 2: ++o.refused_at_authentication; break;
            case 3: ++o.refused_at_reading; break;
            case 4: ++o.refused_at_conversion; break;
            default: ++o.converted; break;
        }
        if (stage >= 2 && stage <= 4) {
            const CorvestaErrorKind kind = outcome.error().kind;
            EXPECT_TRUE(kind == CorvestaErrorKind::InvalidArgument || kind == CorvestaErrorKind::Compatibility)
                << "mutation " << n << ": " << outcome.error().message;
        }
    }
    std::printf(
        "converted %zu, refused: parser %zu, authentication %zu, reading %zu, conversion %zu; "
        "largest allocation %zu for %zu bytes\n",
        o.converted, o.refused_by_parser, o.refused_at_authentication, o.refused_at_reading, o.refused_at_conversion,
        o.largest, o.its_text);
    // Nearly every mutant edits inside rows only and takes the splicer's texts.
    EXPECT_GT(spliced, static_cast<std::size_t>(count) / 2);
    return o;
}

TEST(SemanticCatalogMutation, EveryMutationIsRefusedOrRead) {
    // One row of every kind, the evaluator keys on the one binding so that
    // conversion reaches the template-input reader.
    const json::Value base = [] {
        json::Value c = test::catalog_value(true);
        for (const char* t : {"sources", "propagators", "closures"})
            test::table_rows(c, t)[0].as_object()->insert_or_assign("evaluator_resolver_key",
                                                                    std::string("eval.vertex"));
        test::seal(c);
        return c;
    }();
    ASSERT_TRUE(authenticate_semantic_catalog_json(base));
    const Outcomes o = run_mutations(base, 20261217, 10000);
    // The mix reaches every stage.
    EXPECT_GT(o.refused_at_conversion, 100u);
    EXPECT_GT(o.refused_at_authentication, 100u);
    EXPECT_GT(o.refused_at_reading, 100u);
    RecordProperty("largest_allocation", static_cast<int>(o.largest));
    RecordProperty("its_document_bytes", static_cast<int>(o.its_text));
}

// A catalogue the reader accepts (a parameter, a current state and an
// identity propagator): mutants either convert to a catalogue or are refused.
TEST(SemanticCatalogMutation, MutantsOfAnAcceptedCatalogueConvertOrAreRefused) {
    const json::Value base = [] {
        json::Value c = test::catalog_value(false);
        json::Value full = test::catalog_value(true);
        for (const char* t : {"parameters", "current_states", "propagators"})
            test::table_rows(c, t).push_back(test::table_rows(full, t)[0]);
        json::Object& p = *test::table_rows(c, "propagators")[0].as_object();
        p.insert_or_assign("applies_propagator", false);
        for (const char* m :
             {"evaluator_resolver_key", "numerator_expression_digest", "denominator_expression_digest", "gauge"})
            p.insert_or_assign(m, json::Value());
        test::seal(c);
        return c;
    }();
    ASSERT_TRUE(convert_semantic_catalog_to_template_input(read_semantic_catalog_json(base).value()));
    const Outcomes o = run_mutations(base, 20261218, 3000);
    EXPECT_GT(o.converted, 50u);
    EXPECT_GT(o.refused_at_conversion, 20u);
}

// The generator's QCD catalogue, which the template-input reader accepts:
// its mutants convert to a catalogue or are refused. 10,000 mutations in
// ten runs of their own seeds, which ctest runs as shards in parallel.
class QcdCatalogueMutation : public ::testing::TestWithParam<int> {};

TEST_P(QcdCatalogueMutation, MutantsConvertOrAreRefused) {
    auto base = json::parse_value(test::fixture_text("qcd.semantic.json"));
    ASSERT_TRUE(base) << base.error().message;
    ASSERT_TRUE(parse_semantic_catalog_json(*base));
    const Outcomes o = run_mutations(*base, 20261219 + static_cast<std::uint64_t>(GetParam()), 1000);
    EXPECT_GT(o.converted, 10u);
    EXPECT_GT(o.refused_at_authentication, 10u);
    EXPECT_GT(o.refused_at_reading, 10u);
    EXPECT_GT(o.refused_at_conversion, 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, QcdCatalogueMutation, ::testing::Range(0, 10));

}  // namespace
}  // namespace corvesta::recurrence
