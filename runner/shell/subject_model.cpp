/*
 * Turns the text of --subject-model into response-time distributions and probabilities, then draws
 * from them how a simulated subject answers an item. parse_subject_model checks the text part by
 * part and hands over the model only when the whole of it has passed. subject_model_rule reads
 * that model and returns an action with a time. The generator passed in carries the state from one
 * draw to the next, so adding, dropping or reordering a draw changes the results that follow it.
 */
#include "runner/shell/subject_model.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace runner {

namespace {

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty string gives one empty piece.
// The caller decides whether an empty piece is skipped or refused.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return out;
        pos = at + 1;
    }
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool number(const std::string& text, double* v) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtod(text.c_str(), &end);
    // The whole text must be a number, so "5ms" fails at the 'm'. errno, cleared above, catches
    // "1e999", and isfinite refuses "inf" and "nan", which strtod accepts.
    return *end == '\0' && errno == 0 && std::isfinite(*v);
}

// "key=value" with a finite number; false with the reason.
bool key_value(const std::string& part, std::string* key, double* value, std::string* why) {
    const size_t eq = part.find('=');
    // Only the first '=' separates, so "mu=4=5" fails as the number "4=5". An empty key passes
    // here and is refused by the caller as unknown.
    if (eq == std::string::npos) {
        *why = "<" + part + "> is not key=value";
        return false;
    }
    *key = trim(part.substr(0, eq));
    const std::string text = trim(part.substr(eq + 1));
    if (!number(text, value)) {
        *why = "<" + *key + "> needs a number, not <" + text + ">";
        return false;
    }
    return true;
}

bool probability(const std::string& key, double v, std::string* why) {
    if (v >= 0.0 && v <= 1.0) return true;
    *why = "<" + key + "> is a probability, from 0 to 1";
    return false;
}

}  // namespace

// The divisor is 2^53. A 64-bit engine value shifted by 11 keeps 53 bits, which a double holds
// exactly, so the result can be 0 but never reaches 1.
double ModelRandom::uniform() { return double(engine() >> 11) * (1.0 / 9007199254740992.0); }

double ModelRandom::normal() {
    // Box-Muller; 1 - u keeps the logarithm's argument above 0.
    const double u = 1.0 - uniform(), v = uniform();
    // The matching sine value is not kept, so each call takes exactly two uniform draws.
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

double exgauss_draw(const ExGauss& d, ModelRandom& rng) {
    const double gauss = d.mu + d.sigma * rng.normal();
    // Inverts the exponential distribution: tau 100 with a draw of 0.5 adds about 69.3 ms. A tau
    // of 0 skips the draw, so it also shifts the generator's later values.
    const double expo = d.tau > 0.0 ? -d.tau * std::log(1.0 - rng.uniform()) : 0.0;
    return gauss + expo;
}

bool parse_subject_model(const std::string& spec, SubjectModel* out, std::string* error) {
    SubjectModel m;
    m.active = true;
    auto fail = [&](const std::string& why) {
        *error = "--subject-model: " + why;
        return false;
    };
    if (trim(spec).empty()) return fail("empty model");
    for (const std::string& raw : split(spec, ';')) {
        const std::string part = trim(raw);
        if (part.empty()) continue;
        const size_t colon = part.find(':');
        std::string why;
        if (colon != std::string::npos) {
            const std::string kind = trim(part.substr(0, colon));
            ExGauss* targets[2] = {nullptr, nullptr};
            if (kind == "exgauss") targets[0] = &m.positive, targets[1] = &m.negative;
            else if (kind == "exgauss+") targets[0] = &m.positive;
            else if (kind == "exgauss-") targets[0] = &m.negative;
            else return fail("unknown distribution <" + kind + ">: exgauss, exgauss+ or exgauss-");
            // Starts from the values set so far, so keys that are left out keep them. Plain
            // "exgauss" starts from the positive distribution and then overwrites both, so after
            // "exgauss-:mu=500" a later "exgauss:tau=80" replaces that 500 with the positive mu.
            ExGauss d = *targets[0];
            for (const std::string& kv : split(part.substr(colon + 1), ',')) {
                std::string key;
                double v = 0.0;
                if (!key_value(kv, &key, &v, &why)) return fail(kind + ": " + why);
                if (key == "mu") d.mu = v;
                else if (key == "sigma") d.sigma = v;
                else if (key == "tau") d.tau = v;
                else return fail(kind + ": unknown key <" + key + ">: mu, sigma or tau");
            }
            if (d.mu < 0.0 || d.mu > kSubjectMaxMs) return fail(kind + ": <mu> must be from 0 to the longest time-out (ms)");
            if (d.sigma < 0.0 || d.sigma > kSubjectMaxMs) return fail(kind + ": <sigma> must be 0 or more (ms)");
            if (d.tau < 0.0 || d.tau > kSubjectMaxMs) return fail(kind + ": <tau> must be 0 or more (ms)");
            for (ExGauss* t : targets) {
                if (t) *t = d;
            }
            continue;
        }
        std::string key;
        double v = 0.0;
        if (!key_value(part, &key, &v, &why)) return fail(why);
        if (key == "errors" || key == "misses" || key == "anticipations") {
            if (!probability(key, v, &why)) return fail(why);
            (key == "errors" ? m.errors : key == "misses" ? m.misses : m.anticipations) = v;
        } else if (key == "anticipation_ms") {
            if (!(v > 0.0 && v <= 60000.0)) return fail("<anticipation_ms> must be above 0 and at most 60000");
            m.anticipation_ms = v;
        } else {
            return fail("unknown key <" + key + ">: exgauss:, exgauss+:, exgauss-:, errors, misses, anticipations or "
                        "anticipation_ms");
        }
    }
    // Checked after the loop because the parts may come in any order. errors is not in the sum, as
    // it applies only to items that are neither missed nor anticipated.
    if (m.misses + m.anticipations > 1.0) return fail("<misses> and <anticipations> together are above 1");
    *out = m;
    return true;
}

SubjectRule subject_model_rule(const SubjectModel& model, int indicator, ModelRandom& rng) {
    SubjectRule r;
    // One draw chooses among three ranges. With anticipations 0.1 and misses 0.2, 0.05
    // anticipates, 0.25 misses and 0.7 goes on to a timed answer.
    const double u = rng.uniform();
    if (u < model.anticipations) {
        r.action = SubjectAction::Correct;
        r.rt_ms = -model.anticipation_ms * (1.0 - rng.uniform());  // in [-anticipation_ms, 0)
        return r;
    }
    if (u < model.anticipations + model.misses) {
        r.action = SubjectAction::None;
        return r;
    }
    r.action = rng.uniform() < model.errors ? SubjectAction::Wrong : SubjectAction::Correct;
    // The button pressed: the correct one of a '-' item, or a wrong answer to any other, is
    // the negative response's (as subject_events chooses it).
    const bool correct = r.action == SubjectAction::Correct;
    // Indicator 2 uses the negative distribution when correct and the positive one when wrong.
    // Indicator 3 uses the positive one either way, and other values use positive when correct,
    // negative when wrong.
    const bool negative_button = correct ? indicator == 2 : (indicator != 2 && indicator != 3);
    const ExGauss& d = negative_button ? model.negative : model.positive;
    double rt = exgauss_draw(d, rng);
    // The limit of 100 redraws ends the loop even when nearly every draw is negative; the clamp
    // below then turns a time still under 0 into 0.
    for (int i = 0; i < 100 && rt < 0.0; ++i) rt = exgauss_draw(d, rng);  // a press comes after the onset
    r.rt_ms = std::min(std::max(rt, 0.0), kSubjectMaxMs);
    return r;
}

}  // namespace runner
