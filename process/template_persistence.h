// Learned templates in the form flowtap keeps across a restart (store::SavedTemplate), and back.
// The form is the decoder's own reading of each field, whatever the protocol (version 9 or
// IPFIX): type, length, enterprise number, variable length, and the column it fills, by name, so
// a kept template is learned back exactly as it was. The kind is "template" or "options".
// Kept beside them, in the same rows: the sampling that options data announced (kind "sampling")
// and the exporters' clocks that tell their restarts (kind "clock").
#pragma once

#include <vector>

#include "decoder/template_store.h"
#include "process/exporter_restarts.h"
#include "store/saved_state.h"

namespace collector {

std::vector<store::SavedTemplate> saved_templates(const decoder::TemplateStore& templates);

// Learns every kept template whose form it reads into `templates`; returns how many.
std::size_t restore_templates(const std::vector<store::SavedTemplate>& saved,
                              decoder::TemplateStore& templates);

// The announced sampling and the exporters' clocks, as rows of the same form; appended to `out`.
void save_sampling(const decoder::SamplingTable& sampling, std::vector<store::SavedTemplate>& out);
void save_clocks(const ExporterRestarts& restarts, std::vector<store::SavedTemplate>& out);

// Takes back the kept sampling and clocks (rows of other kinds are passed over); each returns
// how many rows it read.
std::size_t restore_sampling(const std::vector<store::SavedTemplate>& saved,
                             decoder::SamplingTable& sampling);
std::size_t restore_clocks(const std::vector<store::SavedTemplate>& saved,
                           ExporterRestarts& restarts);

}  // namespace collector
