#pragma once
// Between the record and its publication, and for the record's tests.

namespace velto::status::internal {

// The record as the process started with it: state "starting" since the start of the process.
void Reset();

// Writes the record to the file of the live Publication, if there is one.
void Publish();

}  // namespace velto::status::internal
