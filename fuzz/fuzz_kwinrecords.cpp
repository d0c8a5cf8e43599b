// The record of KDE outputs' own colour settings (KWinOutputs.txt): any
// bytes must give records without a fault, and the text written for what was
// read must read back whole, as the same records.
#include "display/kwin/kwinrecords.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Same(const kwin::OutputRecord& a, const kwin::OutputRecord& b)
{
    return a.key == b.key && a.own.path == b.own.path && a.own.sourceKnown == b.own.sourceKnown
        && (!a.own.sourceKnown || a.own.source == b.own.source) && a.ours == b.ours;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> problems;
    const std::vector<kwin::OutputRecord> records
        = kwin::ReadRecords(std::string(reinterpret_cast<const char*>(data), size), problems);
    std::vector<std::string> again;
    const std::vector<kwin::OutputRecord> reread = kwin::ReadRecords(kwin::RecordText(records), again);
    if (!again.empty() || reread.size() != records.size())
        std::abort();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!Same(records[i], reread[i]))
            std::abort();
    }
    return 0;
}
