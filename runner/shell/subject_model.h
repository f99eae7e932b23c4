// A simulated subject that behaves like a person (stimora --simulate --subject-model SPEC):
// reaction times drawn from an ex-Gaussian per response type, errors, misses and anticipations,
// all drawn from one seeded generator, so that the same --seed gives the same run.
//
// SPEC is a list of parts separated by ';':
//     exgauss:mu=450,sigma=50,tau=120      RTs of every response (ms)
//     exgauss+:mu=430,...  exgauss-:...    RTs of presses of the positive / negative button only
//     errors=0.06                          a given answer is wrong with this probability
//     misses=0.01                          no answer at all (the item times out)
//     anticipations=0.02                   a press before the clock-on frame, and no answer after it
//     anticipation_ms=200                  how early: uniformly up to this many ms before it
#pragma once
#include <cstdint>
#include <random>
#include <string>

#include "runner/shell/subject_script.h"

namespace runner {

struct ExGauss {
    double mu = kSubjectDefaultRtMs;  // mean of the normal part (ms)
    double sigma = 0.0;               // its standard deviation
    double tau = 0.0;                 // mean of the exponential part
};

struct SubjectModel {
    bool active = false;
    ExGauss positive;  // presses of the button of the positive response
    ExGauss negative;  // of the negative response
    double errors = 0.0;
    double misses = 0.0;
    double anticipations = 0.0;
    double anticipation_ms = 200.0;
};

// False with a reason naming the part for an unknown key or an impossible value (a negative
// sigma or tau, a probability outside 0..1, misses and anticipations above 1 together).
bool parse_subject_model(const std::string& spec, SubjectModel* out, std::string* error);

// The generator: mt19937_64, whose sequence the C++ standard fixes, with the draws made here
// (not by the library's distributions, whose algorithms differ between libraries).
struct ModelRandom {
    std::mt19937_64 engine;
    explicit ModelRandom(uint64_t seed = 0) : engine(seed) {}
    double uniform();  // in [0, 1)
    double normal();   // mean 0, variance 1
};

// One draw: normal(mu, sigma) + exponential(tau). Mean mu + tau, variance sigma^2 + tau^2.
double exgauss_draw(const ExGauss& d, ModelRandom& rng);

// The rule of one trial of an item with the given correct-response indicator (0 none, 1 '+',
// 2 '-', 3 '^', 4 '='): an anticipation (a correct press at a negative RT), a miss, or a
// correct or wrong answer with an RT of 0 or more drawn for the button it presses.
SubjectRule subject_model_rule(const SubjectModel& model, int indicator, ModelRandom& rng);

}  // namespace runner
