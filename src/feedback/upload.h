// Upload of one feedback attachment through the relay client: allocation,
// the chunks the relay does not hold yet, verified completion,
// acknowledgement.
#pragma once

#include <string>

#include "core/context.h"
#include "feedback/attachments.h"
#include "feedback/records.h"
#include "fleetapi/client.h"

namespace zorv::feedback {

// Sends one prepared attachment of a report in verified chunks, skipping
// those the relay's allocation already holds, and acknowledges the verified
// result; returns the relay's completion record. Throws Error "relay returned
// an invalid feedback attachment allocation", "upload feedback attachment
// <id> chunk <n>: <cause>" or "relay did not verify the feedback
// attachment", or the failure of the allocation, completion or
// acknowledgement unchanged.
Attachment uploadAttachment(const fleetapi::Client& client, const Context& ctx, const std::string& report_id,
                            const PreparedAttachment& attachment);

}  // namespace zorv::feedback
