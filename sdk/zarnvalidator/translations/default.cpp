#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator::translations {

// Generated at build time from templates/en.yaml and templates/ru.yaml.
const platform::http::FileSet& embeddedTemplates();

Error Manager::LoadDefault() { return loadEmbedded(embeddedTemplates(), "templates"); }

}  // namespace zarnvalidator::translations
