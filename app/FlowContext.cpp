#include "FlowContext.h"

#include "UpdateServerRequest.h"

std::unique_ptr<UpdaterStore> FlowContext::OpenStore(const char* callerName) const
{
    std::unique_ptr<UpdaterStore> store;
    Failure failure = ::OpenStore(storePath, callerName, store);
    if (failure) {
        // Only the message: where a store failed to open says nothing more.
        failure.step = Step::None;
        Report(failure);
    }
    return store;
}

std::string ServerFailure()
{
    std::string reason = UpdateServerRequest::LastFailure();
    return reason.empty() ? "no reason given" : reason;
}
