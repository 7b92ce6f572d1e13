// shard=(k, n) of a sweep: which of its points a call solves, read as refhost solve --shard K/N
// reads its K and N, so that a shard solved from Python holds the points the tool's would.
#include <cstdint>
#include <limits>
#include <string>

#include "python/kov.h"

namespace kov {
namespace {

const char* const shard_wanted =
    "shard is (k, n), two whole numbers: shard k of n, 1 <= k <= n, as refhost solve --shard "
    "K/N";

py::int_ whole(py::handle x, const char* which) {
    auto n = whole_number(x);
    if (!n) {
        throw py::type_error(std::string(shard_wanted) + "; its " + which + " is " +
                             py::repr(x).cast<std::string>());
    }
    return *n;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> shard_of(const py::object& shard) {
    if (shard.is_none()) return std::nullopt;
    if (!(py::isinstance<py::tuple>(shard) || py::isinstance<py::list>(shard)) ||
        py::len(shard) != 2) {
        throw py::type_error(std::string(shard_wanted) + ", not " +
                             py::repr(shard).cast<std::string>());
    }
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(shard);
    const py::int_ k = whole(pair[0], "k"), n = whole(pair[1], "n");
    const std::string given = "shard (" + py::repr(k).cast<std::string>() + ", " +
                              py::repr(n).cast<std::string>() + "): ";
    const py::int_ one(1), largest(std::numeric_limits<std::size_t>::max());
    if (n < one) raise_input(given + "n, the number of shards, is at least 1");
    if (k < one || k > n) raise_input(given + "k is from 1 to n");
    // Past a count's range, n would be read as another number and the shard be another.
    if (n > largest) raise_input(given + "n is more shards than a sweep can have points");
    return std::pair{k.cast<std::size_t>(), n.cast<std::size_t>()};
}

}  // namespace kov
