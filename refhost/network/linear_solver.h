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

// Eigen's SparseLU, where KLU is not at hand or not asked for, with its workspace fitted to the
// matrix. Every
// factorisation clears (maxsuper + n) × panel doubles, and for a small network the default
// maxsuper of 128 makes that most of the work of a Newton step. No supernode can be wider than
// the matrix, so capping maxsuper at its size changes no arithmetic operation.
class eigen_lu : Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> {
  public:
    void fit(Eigen::Index n) {
        m_perfv.maxsuper = std::max<Eigen::Index>(1, std::min<Eigen::Index>(m_perfv.maxsuper, n));
    }
    bool factorize(Eigen::SparseMatrix<double>& a) {
        if (!analysed_) {
            analyzePattern(a);
            analysed_ = true;
        }
        Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>::factorize(a);
        return info() == Eigen::Success;
    }
    void solve(Eigen::VectorXd& x) {
        x = Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>::solve(x)
                .eval();
    }

  private:
    bool analysed_ = false;
};

// The one a solve asks for, made when first used.
class sparse_lu {
  public:
    void fit(Eigen::Index n) { n_ = n; }
    void choose(linear_solver which) { which_ = which; }
    bool factorize(Eigen::SparseMatrix<double>& a) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) {
            if (!klu_) klu_ = std::make_unique<klu_lu>();
            return klu_->factorize(a);
        }
#endif
        if (!eigen_) {
            eigen_ = std::make_unique<eigen_lu>();
            eigen_->fit(n_);
        }
        return eigen_->factorize(a);
    }
    void solve(Eigen::VectorXd& x) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) return klu_->solve(x);
#endif
        eigen_->solve(x);
    }

  private:
    Eigen::Index n_ = 0;
    linear_solver which_ = has_klu() ? linear_solver::klu : linear_solver::sparse_lu;
#if KOV_HAVE_KLU
    std::unique_ptr<klu_lu> klu_;
#endif
    std::unique_ptr<eigen_lu> eigen_;
};

}  // namespace refhost
