#pragma once
// The writer's statements, prepared once per store (private to the store's files).

#include <memory>

#include "history/store.h"

namespace ostrel::history {

struct Store::Statements {
  Statement insertRecord;
  Statement insertEvent;
  Statement openSighting;
  Statement closeSighting;
  Statement touchSighting;
  Statement insertSighting;
  Statement upsertOwner;
  Statement insertCounts;

  static base::Result<std::unique_ptr<Statements>> prepare(Database& db);
};

}  // namespace ostrel::history
