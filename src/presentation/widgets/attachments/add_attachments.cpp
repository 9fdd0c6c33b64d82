#include "presentation/widgets/attachments/add_attachments.h"

namespace qiv {

Task<void> addAttachments(ProviderContainer&, std::int64_t) { co_return; }

}  // namespace qiv
