// Learned templates in the form flowtap keeps across a restart (store::SavedTemplate), and back.
// The form is the decoder's own reading of each field, whatever the protocol (version 9 or
// IPFIX): type, length, enterprise number, variable length, and the column it fills, by name, so
// a kept template is learned back exactly as it was. The kind is "template" or "options".
#pragma once

#include <vector>

#include "decoder/template_store.h"
#include "store/saved_state.h"

namespace collector {

std::vector<store::SavedTemplate> saved_templates(const decoder::TemplateStore& templates);

// Learns every kept template whose form it reads into `templates`; returns how many.
std::size_t restore_templates(const std::vector<store::SavedTemplate>& saved,
                              decoder::TemplateStore& templates);

}  // namespace collector
