/*
 * Resolves the text a caller gives into one process plus the leg order the caller expects.
 * select_process tries looser readings in turn: an exact process or alias id, then an expression
 * equal up to white space, then select_concrete, which lets legs change places within a side of
 * ">". Expressions are split by process_expression_tokens before they are compared, so matching
 * works on whole tokens. Every successful route returns a ProcessSelection holding copies of the
 * records, with a permutation from process legs to positions in the chosen order. No state is kept
 * between calls.
 */
#include "core/artifact/process_selection.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/artifact/text_forms.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::artifact {
namespace {

std::vector<std::uint64_t> identity_permutation(std::size_t n) {
    std::vector<std::uint64_t> permutation(n);
    for (std::size_t i = 0; i < n; ++i) permutation[i] = i;
    return permutation;
}

std::string sorted_unique_ids(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return text_forms::joined(ids);
}

// Ids are compared as exact text, without trimming. The first hit in list order wins, and a
// process's aliases are tested before the next process's own id; with unique ids this order cannot
// change the outcome.
std::optional<ProcessSelection> select_by_id(std::span<const ArtifactProcess> processes, const std::string& request) {
    for (const ArtifactProcess& process : processes) {
        if (process.id == request) return selection_for_process(process);
        for (const ProcessAlias& alias : process.aliases)
            if (alias.id == request) return selection_for_alias(process, alias);
    }
    return std::nullopt;
}

// Pairs the request with every process whose sides hold the same tokens, then settles on the one
// that moves the fewest legs. Processes that would fit only if a particle crossed ">" are gathered
// separately, to explain the failure when nothing matches.
Result<ProcessSelection> select_concrete(std::span<const ArtifactProcess> processes, const std::string& request) {
    const std::optional<ParsedProcessExpression> parsed = parse_process_expression(request);
    if (!parsed) {
        // The character alone decides the wording: "a>b" is a single token and does not parse, yet
        // it gets the expression message, while "foo" is reported as an unknown id.
        if (request.find('>') != std::string::npos)
            return fail_selector(fmt::format(
                "concrete process expression {} must contain one '>' with at least one particle on each side",
                text_forms::quoted(request)));
        return fail_selector(fmt::format("unknown process id or alias id {}", text_forms::quoted(request)));
    }
    const auto& r_in = parsed->incoming;
    const auto& r_out = parsed->outgoing;
    std::vector<std::string> requested_sorted = r_in;
    requested_sorted.insert(requested_sorted.end(), r_out.begin(), r_out.end());
    std::sort(requested_sorted.begin(), requested_sorted.end());

    std::vector<ProcessSelection> matches;
    std::vector<std::string> cross_boundary;
    for (const ArtifactProcess& process : processes) {
        const std::optional<ParsedProcessExpression> sides = parse_process_expression(process.expression);
        if (!sides) continue;
        std::optional<std::vector<std::uint64_t>> m_in, m_out;
        // Equal sizes make the pairing one-to-one. match_expression_tokens ignores requested
        // tokens left without a partner, so process side "a" would otherwise fit requested side "a
        // b".
        if (sides->incoming.size() == r_in.size() && sides->outgoing.size() == r_out.size()) {
            m_in = match_expression_tokens(sides->incoming, r_in, 0);
            if (m_in) m_out = match_expression_tokens(sides->outgoing, r_out, r_in.size());
        }
        // A validated process has as many legs as tokens; a process that does
        // not is not a candidate for a concrete match.
        const std::size_t legs = sides->incoming.size() + sides->outgoing.size();
        if (m_in && m_out && process.external_pdgs.size() == legs) {
            std::vector<std::uint64_t> permutation = std::move(*m_in);
            permutation.insert(permutation.end(), m_out->begin(), m_out->end());
            std::vector<std::int32_t> pdgs(legs, 0);
            // Puts the code of process leg i at that leg's place in the request. For process "a b
            // > c d" and request "b a > c d" the permutation is 1, 0, 2, 3, so codes 10, 20, 30,
            // 40 become 20, 10, 30, 40. The permutation uses each position once, so no slot keeps
            // its initial 0.
            for (std::size_t i = 0; i < legs; ++i) pdgs[permutation[i]] = process.external_pdgs[i];
            ProcessSelection selection;
            selection.process = process;
            selection.selected_id = process.id;
            selection.expression = parsed->canonical;
            selection.external_pdgs = std::move(pdgs);
            selection.external_permutation = std::move(permutation);
            selection.concrete = true;
            matches.push_back(std::move(selection));
            continue;
        }
        // Sorting the tokens of both sides together ignores the boundary: process "a b > c" and
        // request "a c > b" both give a, b, c, so the process is named in the error.
        std::vector<std::string> process_sorted = sides->incoming;
        process_sorted.insert(process_sorted.end(), sides->outgoing.begin(), sides->outgoing.end());
        std::sort(process_sorted.begin(), process_sorted.end());
        if (process_sorted == requested_sorted) cross_boundary.push_back(process.id);
    }

    if (matches.empty()) {
        if (cross_boundary.empty())
            return fail_selector(fmt::format("unknown process id, alias id, or concrete process expression {}",
                                             text_forms::quoted(request)));
        return fail_selector(fmt::format(
            "process expression {} would move a particle across the '>' boundary; only permutations within the "
            "incoming and outgoing sides are supported (matching stable ids: {})",
            text_forms::quoted(request), sorted_unique_ids(std::move(cross_boundary))));
    }
    if (matches.size() == 1) return std::move(matches.front());

    // Counts the legs that change position. For request "a b > d c", process "a b > c d" has
    // permutation 0, 1, 3, 2 and counts 2, while "b a > c d" has 1, 0, 3, 2 and counts 4, so the
    // first is chosen.
    const auto displacement = [](const ProcessSelection& s) {
        std::size_t moved = 0;
        for (std::size_t i = 0; i < s.external_permutation.size(); ++i)
            if (s.external_permutation[i] != i) ++moved;
        return moved;
    };
    std::size_t least = SIZE_MAX;
    for (const ProcessSelection& s : matches) least = std::min(least, displacement(s));
    std::vector<ProcessSelection> best;
    // The count reads the permutation, so it must be taken before the selection is moved away.
    for (ProcessSelection& s : matches)
        if (displacement(s) == least) best.push_back(std::move(s));
    if (best.size() == 1) return std::move(best.front());
    std::vector<std::string> ids;
    for (const ProcessSelection& s : best) ids.push_back(s.selected_id);
    return fail_selector(
        fmt::format("process expression {} is permutation-ambiguous; select one of these stable ids: {}",
                    text_forms::quoted(request), sorted_unique_ids(std::move(ids))));
}

}  // namespace

std::vector<std::string> process_expression_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t offset = 0;
    std::size_t token_start = std::string_view::npos;
    while (offset < text.size()) {
        const auto step = decode_utf8_step(text.substr(offset));
        // An ill-formed byte is part of a token, never a separator.
        const std::size_t length = step ? step->length : 1;
        const bool space = step && is_unicode_white_space(step->code_point);
        if (space) {
            if (token_start != std::string_view::npos) {
                tokens.emplace_back(text.substr(token_start, offset - token_start));
                token_start = std::string_view::npos;
            }
        } else if (token_start == std::string_view::npos) {
            token_start = offset;
        }
        offset += length;
    }
    if (token_start != std::string_view::npos) tokens.emplace_back(text.substr(token_start));
    return tokens;
}

std::string normalize_process_expression(std::string_view text) {
    return text_forms::joined(process_expression_tokens(text), " ");
}

// Only a token that is exactly ">" separates the sides, so "a>b" has no separator and "a > b > c"
// has two; both give nothing. The canonical text keeps the token order of the input.
std::optional<ParsedProcessExpression> parse_process_expression(std::string_view text) {
    std::vector<std::string> tokens = process_expression_tokens(text);
    const auto arrows = std::count(tokens.begin(), tokens.end(), ">");
    if (arrows != 1) return std::nullopt;
    const auto arrow = std::find(tokens.begin(), tokens.end(), ">");
    ParsedProcessExpression parsed;
    parsed.incoming.assign(tokens.begin(), arrow);
    parsed.outgoing.assign(arrow + 1, tokens.end());
    if (parsed.incoming.empty() || parsed.outgoing.empty()) return std::nullopt;
    parsed.canonical = text_forms::joined(parsed.incoming, " ") + " > " + text_forms::joined(parsed.outgoing, " ");
    return parsed;
}

// A requested token can be used once, which keeps repeated particles apart. With process tokens g
// g u, requested tokens g u g and offset 2, the first g takes position 0, the second takes 2 and u
// takes 1, giving 2, 4, 3. Taking the first free partner cannot spoil a later match, because the
// candidates are identical texts.
std::optional<std::vector<std::uint64_t>> match_expression_tokens(std::span<const std::string> process_tokens,
                                                                  std::span<const std::string> requested_tokens,
                                                                  std::uint64_t offset) {
    std::vector<bool> marked(requested_tokens.size(), false);
    std::vector<std::uint64_t> result;
    result.reserve(process_tokens.size());
    for (const std::string& token : process_tokens) {
        bool found = false;
        for (std::size_t k = 0; k < requested_tokens.size(); ++k) {
            if (!marked[k] && requested_tokens[k] == token) {
                marked[k] = true;
                result.push_back(k + offset);
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return result;
}

ProcessSelection selection_for_process(const ArtifactProcess& process) {
    ProcessSelection selection;
    selection.process = process;
    selection.selected_id = process.id;
    selection.expression = process.expression;
    selection.external_pdgs = process.external_pdgs;
    selection.external_permutation = identity_permutation(process.external_pdgs.size());
    return selection;
}

// Permutation and codes come straight from the alias record, so the relation stated for
// ProcessSelection rests on that record being consistent.
ProcessSelection selection_for_alias(const ArtifactProcess& process, const ProcessAlias& alias) {
    ProcessSelection selection;
    selection.process = process;
    selection.selected_id = alias.id;
    selection.expression = alias.expression;
    selection.external_pdgs = alias.external_pdgs;
    selection.external_permutation = alias.external_permutation;
    selection.alias = alias;
    return selection;
}

Result<ProcessSelection> select_process(std::span<const ArtifactProcess> processes,
                                        const std::optional<std::string>& default_process_id,
                                        const std::optional<std::string>& request) {
    std::string wanted;
    // An explicit request outranks the default. The default goes through the same lookup as a
    // request, so it may also be an alias id or an expression.
    if (request) {
        wanted = *request;
    } else if (default_process_id) {
        wanted = *default_process_id;
    } else if (processes.size() == 1) {
        wanted = processes.front().id;
    } else {
        return fail_selector("this process-set artifact has no default process; select a process or alias id");
    }

    if (auto by_id = select_by_id(processes, wanted)) return std::move(*by_id);

    const std::string normalized = normalize_process_expression(wanted);
    std::vector<ProcessSelection> found;
    for (const ArtifactProcess& process : processes)
        if (normalize_process_expression(process.expression) == normalized)
            found.push_back(selection_for_process(process));
    // Alias expressions count only when no process expression fits, so a process wins over an
    // alias that spells the same expression. Such an alias can still be chosen by its id.
    if (found.empty()) {
        for (const ArtifactProcess& process : processes)
            for (const ProcessAlias& alias : process.aliases)
                if (normalize_process_expression(alias.expression) == normalized)
                    found.push_back(selection_for_alias(process, alias));
    }
    if (found.size() == 1) return std::move(found.front());
    if (found.size() > 1) {
        std::vector<std::string> ids;
        for (const ProcessSelection& s : found) ids.push_back(s.selected_id);
        std::sort(ids.begin(), ids.end());
        return fail_selector(fmt::format("process expression {} is ambiguous; select one of these stable ids: {}",
                                         text_forms::quoted(wanted), text_forms::joined(ids)));
    }
    // The text is passed on as given, so that errors quote what the caller wrote; parsing discards
    // the extra white space itself.
    return select_concrete(processes, wanted);
}

}  // namespace corvesta::artifact
