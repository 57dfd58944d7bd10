// The kernel forms the engine's network tests run through: the forms the
// table set-up chose for this machine and, off aarch64 (where the chosen forms
// are not all NEON forms), every NEON form through SIMDe, against the same
// references with the same tolerances.
#pragma once

#include <string>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {
namespace test {

inline std::vector<KernelForms> kernelFormsToRun() {
#if defined(__aarch64__)
  return {KernelForms::kChosen};  // already every NEON form
#else
  return {KernelForms::kChosen, KernelForms::kEveryNeon};
#endif
}

// Appended to a case's name: nothing for the chosen forms.
inline std::string kernelFormsSuffix(KernelForms forms) {
  return forms == KernelForms::kEveryNeon ? "_neon" : "";
}

// Back ends created in the scope get the given forms; the chosen forms again
// after it.
class KernelFormsScope {
 public:
  explicit KernelFormsScope(KernelForms forms) { selectKernelForms(forms); }
  ~KernelFormsScope() { selectKernelForms(KernelForms::kChosen); }
  KernelFormsScope(const KernelFormsScope&) = delete;
  KernelFormsScope& operator=(const KernelFormsScope&) = delete;
};

}  // namespace test
}  // namespace hnq
