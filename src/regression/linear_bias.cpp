// The least-squares line behind the trainer's bias correction: the response
// regressed on the out-of-bag prediction over the cases that have one.
#include "regression/regression.h"
#include "thornbeck.h"

namespace thornbeck::regression {

// No safeguard: without a used point, or with all used xValue equal, the
// divisions give their IEEE results (NaN or infinity), as callers expect.
void fitLine(int nPoint, const double *xValue, const double *yValue, double *coef,
             double *meanSqResid, const int *useCase) {
    double count = 0.0;
    double sumX = 0.0;
    double sumY = 0.0;
    for (int i = 0; i < nPoint; ++i) {
        if (useCase[i] == 0) continue;
        count += 1.0;
        sumX += xValue[i];
        sumY += yValue[i];
    }
    const double xbar = sumX / count;
    const double ybar = sumY / count;
    double sxx = 0.0;
    double sxy = 0.0;
    for (int i = 0; i < nPoint; ++i) {
        if (useCase[i] == 0) continue;
        sxx += (xValue[i] - xbar) * (xValue[i] - xbar);
        sxy += (yValue[i] - ybar) * (xValue[i] - xbar);
    }
    coef[1] = sxy / sxx;
    coef[0] = ybar - coef[1] * xbar;
    double residual = 0.0;
    for (int i = 0; i < nPoint; ++i) {
        if (useCase[i] == 0) continue;
        const double r = yValue[i] - (coef[1] * xValue[i] + coef[0]);
        residual += r * r;
    }
    *meanSqResid = residual / count;
}

}  // namespace thornbeck::regression
