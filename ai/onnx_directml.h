#pragma once

#include <QString>

#include <stdexcept>

// The DirectML-compatible copy of the batch editor's inpainting model.
//
// DirectML rejects the rank-five second operand of the model's attention products; folding its
// three leading dimensions into one keeps the arithmetic and gives DirectML rank three. The copy
// is written once per source digest into the per-user cache and the source is never changed.
//
// Thread contract: any thread, any number of processes (each writes its own temporary file and
// moves it onto the target in one rename, only while the target does not exist).
namespace tsm {

inline constexpr int DIRECTML_REWRITE_VERSION = 1;
inline constexpr int _EXPECTED_MATMULS = 144;

// The graph does not hold exactly the expected number of attention products; what() is
// "unsupported_lama_graph:" followed by the count found.
class UnsupportedLamaGraph : public std::runtime_error {
public:
    explicit UnsupportedLamaGraph(int found);
    int found() const { return found_; }

private:
    int found_;
};

// The copy's path (cache root / "models/inpaint/directml" / stem-<16 hex of the source's
// SHA-256>-v1.onnx), built first when missing. cache_root empty: the application cache root.
// Throws UnsupportedLamaGraph, or std::runtime_error for unreadable models and file failures.
QString directml_lama_model(const QString& source, const QString& cache_root = {});

} // namespace tsm
