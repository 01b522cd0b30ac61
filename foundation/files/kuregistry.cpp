/*
 * Wraps platform::queryRegistryValue for the two roots and checks each value's type before copying
 * it into the caller's output.
 */
#include "foundation/files/kuregistry.h"

#include "platform/environment.h"
#include "platform/registry.h"

namespace {

platform::RegistryRoot rootOf(bool currentUser)
{
    return currentUser ? platform::RegistryRoot::CurrentUser : platform::RegistryRoot::LocalMachine;
}

} // namespace

bool kuReadRegistryDword(bool currentUser, const std::string& keyPath, const std::string& valueName,
                         int& value)
{
    const auto v = platform::queryRegistryValue(rootOf(currentUser), keyPath, valueName);
    if (!v || v->type != platform::Registry::eType::DWORD)
        return false;
    value = int(v->dword);
    return true;
}

bool kuReadRegistryString(bool currentUser, const std::string& keyPath, const std::string& valueName,
                          std::string& value, bool allowExpand)
{
    const auto v = platform::queryRegistryValue(rootOf(currentUser), keyPath, valueName);
    if (!v)
        return false;
    // A plain string is taken as it is, whatever allowExpand says; "%NAME%" text inside it is not
    // expanded.
    if (v->type == platform::Registry::eType::SZ) {
        value = v->text;
        return true;
    }
    // An expandable string is refused when expansion is not allowed or fails, so value is written
    // only after a successful expansion.
    if (v->type != platform::Registry::eType::EXPAND_SZ || !allowExpand)
        return false;
    auto expanded = platform::expandEnvironmentStrings(v->text);
    if (!expanded)
        return false;
    value = std::move(*expanded);
    return true;
}

std::string kuRegistryFileProblem(bool currentUser)
{
    // When the platform reports no problem, the result is the empty string.
    return platform::registryFileProblem(rootOf(currentUser)).value_or(std::string());
}
