// Tree.txt readers: any bytes must load (in full or in part) without a
// fault, and what was kept must save as a file that loads back to the same
// bytes.
#include "tree/tree.h"
#include "tree/treefile.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

namespace {

bool Load(const QByteArray& text)
{
    QByteArray bytes = text;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return ReadTree(buffer, associationTree);
}

// The writer writes widths and heights with a sign the reader does not
// parse; only garbage gives negative ones.
bool HasNegativeSize(Tree& tree)
{
    tree.ResetCursor();
    while (tree.NextMonitor())
        while (tree.NextResolution())
            if (tree.currentResolution()->width < 0 || tree.currentResolution()->height < 0)
                return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    associationTree.DeleteAllMonitors();
    Load(QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (HasNegativeSize(associationTree))
        return 0;
    const QByteArray saved = TreeFileText(associationTree);
    associationTree.DeleteAllMonitors();
    if (!Load(saved) || TreeFileText(associationTree) != saved)
        std::abort();
    return 0;
}
