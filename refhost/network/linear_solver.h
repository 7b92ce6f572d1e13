// The factorisation of a block's matrix: SuiteSparse's KLU where the build has it, or Eigen's
// SparseLU; the pattern analysed once, the numbers factorised again at each step.
#pragma once

#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#if KOV_HAVE_KLU
#include <klu.h>
#endif
#include <algorithm>
#include <memory>

#include "refhost/network/network.h"

namespace refhost {

// The Jacobian's LU factorisation: its pattern analysed once a network, its numbers
// factorised again at every Newton step.
#if KOV_HAVE_KLU
// SuiteSparse's KLU, made for circuit-like matrices: after the first factorisation a
// refactorisation reuses the analysis and the pivot order and allocates nothing. Where the
// values have moved so far that the old pivots are poor, it factorises afresh.
class klu_lu {
  public:
    klu_lu() { klu_defaults(&common_); }
    ~klu_lu() {
        if (numeric_ != nullptr) klu_free_numeric(&numeric_, &common_);
        if (symbolic_ != nullptr) klu_free_symbolic(&symbolic_, &common_);
    }
    klu_lu(const klu_lu&) = delete;
    klu_lu& operator=(const klu_lu&) = delete;

    // False when the matrix is singular.
    bool factorize(Eigen::SparseMatrix<double>& a) {
        int* columns = a.outerIndexPtr();
        int* rows = a.innerIndexPtr();
        double* values = a.valuePtr();
        if (symbolic_ == nullptr) {
            symbolic_ = klu_analyze(static_cast<int>(a.cols()), columns, rows, &common_);
            if (symbolic_ == nullptr) return false;
        }
        if (numeric_ != nullptr) {
            if (klu_refactor(columns, rows, values, symbolic_, numeric_, &common_) &&
                common_.status == KLU_OK && klu_rcond(symbolic_, numeric_, &common_) &&
                common_.rcond > min_rcond) {
                return true;
            }
            klu_free_numeric(&numeric_, &common_);
        }
        numeric_ = klu_factor(columns, rows, values, symbolic_, &common_);
        return numeric_ != nullptr && common_.status == KLU_OK;
    }
    // x := A^-1 x, after a factorisation that succeeded.
    void solve(Eigen::VectorXd& x) {
        klu_solve(symbolic_, numeric_, static_cast<int>(x.size()), 1, x.data(), &common_);
    }

  private:
    // Below this ratio of the smallest pivot to the largest, the old pivot order is given up.
    static constexpr double min_rcond = 1e-12;

    klu_common common_{};
    klu_symbolic* symbolic_ = nullptr;
    klu_numeric* numeric_ = nullptr;
};
#endif

// Eigen's SparseLU, where KLU is not at hand or not asked for, through its public interface
// alone.
class eigen_lu {
  public:
    bool factorize(Eigen::SparseMatrix<double>& a) {
        if (!analysed_) {
            lu_.analyzePattern(a);
            analysed_ = true;
        }
        lu_.factorize(a);
        return lu_.info() == Eigen::Success;
    }
    void solve(Eigen::VectorXd& x) { x = lu_.solve(x).eval(); }

  private:
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu_;
    bool analysed_ = false;
};

// The one a solve asks for, made when first used.
class sparse_lu {
  public:
    void choose(linear_solver which) { which_ = which; }
    bool factorize(Eigen::SparseMatrix<double>& a) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) {
            if (!klu_) klu_ = std::make_unique<klu_lu>();
            return klu_->factorize(a);
        }
#endif
        if (!eigen_) eigen_ = std::make_unique<eigen_lu>();
        return eigen_->factorize(a);
    }
    void solve(Eigen::VectorXd& x) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) return klu_->solve(x);
#endif
        eigen_->solve(x);
    }

  private:
    linear_solver which_ = has_klu() ? linear_solver::klu : linear_solver::sparse_lu;
#if KOV_HAVE_KLU
    std::unique_ptr<klu_lu> klu_;
#endif
    std::unique_ptr<eigen_lu> eigen_;
};

}  // namespace refhost
