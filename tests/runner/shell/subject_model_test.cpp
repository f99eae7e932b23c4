// The subject model's generator and its rules.
#include <gtest/gtest.h>

#include <cmath>

#include "runner/shell/subject_model.h"

namespace {

using runner::ExGauss;
using runner::ModelRandom;

// Over n draws the sample mean is within 5 standard errors of mu + tau, and the sample
// variance within 5 standard errors of sigma^2 + tau^2. The variance's standard error comes
// from the fourth central moment of the ex-Gaussian, mu4 = 6 tau^4 + 3 (sigma^2 + tau^2)^2:
// Var(s^2) ~ (mu4 - var^2) / n.
TEST(SubjectModel, ExGaussianDrawsHaveItsMeanAndVariance) {
    const ExGauss cases[] = {{450, 50, 120}, {300, 80, 0}, {600, 0, 200}, {250, 20, 300}};
    const int n = 100000;
    for (const ExGauss& d : cases) {
        SCOPED_TRACE(testing::Message() << "mu " << d.mu << " sigma " << d.sigma << " tau " << d.tau);
        ModelRandom rng(12345);
        double sum = 0.0, sum2 = 0.0;
        for (int i = 0; i < n; ++i) {
            const double x = runner::exgauss_draw(d, rng);
            sum += x;
            sum2 += x * x;
        }
        const double mean = sum / n;
        const double var = (sum2 - n * mean * mean) / (n - 1);
        const double want_mean = d.mu + d.tau;
        const double want_var = d.sigma * d.sigma + d.tau * d.tau;
        const double mu4 = 6 * std::pow(d.tau, 4) + 3 * want_var * want_var;
        EXPECT_NEAR(mean, want_mean, 5 * std::sqrt(want_var / n));
        EXPECT_NEAR(var, want_var, 5 * std::sqrt((mu4 - want_var * want_var) / n));
    }
}

// The rates of anticipations, misses and errors are those of the model, within 5 standard
// errors of a binomial count; an anticipation is a correct press before the clock-on frame.
TEST(SubjectModel, RulesComeAtTheModelsRates) {
    runner::SubjectModel m;
    std::string error;
    ASSERT_TRUE(runner::parse_subject_model(
        "exgauss:mu=450,sigma=50,tau=120;exgauss-:mu=520;errors=0.1;misses=0.05;anticipations=0.02", &m, &error))
        << error;
    EXPECT_EQ(m.negative.mu, 520);
    EXPECT_EQ(m.negative.sigma, 50);  // the rest of exgauss: stays
    ModelRandom rng(7);
    const int n = 100000;
    int early = 0, none = 0, wrong = 0, answered = 0;
    for (int i = 0; i < n; ++i) {
        const runner::SubjectRule r = runner::subject_model_rule(m, 1, rng);
        if (r.action == runner::SubjectAction::Correct && r.rt_ms < 0) {
            ++early;
            EXPECT_GE(r.rt_ms, -m.anticipation_ms);
            continue;
        }
        if (r.action == runner::SubjectAction::None) {
            ++none;
            continue;
        }
        ++answered;
        EXPECT_GE(r.rt_ms, 0.0);
        wrong += r.action == runner::SubjectAction::Wrong;
    }
    auto near = [](int count, int of, double p) {
        EXPECT_NEAR(double(count) / of, p, 5 * std::sqrt(p * (1 - p) / of)) << count << " of " << of;
    };
    near(early, n, 0.02);
    near(none, n, 0.05);
    near(wrong, answered, 0.1);
}

}  // namespace
