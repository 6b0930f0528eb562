// The driver object and its asynchronous database over a scripted Data API.
#include "redshift/driver/driver.h"

#include <gtest/gtest.h>

#include "redshift/testing/fake_clients.h"

namespace vt::redshift::driver {
namespace {

namespace rsd = aws::redshiftdata;

// Runs the driver, its connection and its asynchronous database against one fake Data API client,
// with no server involved. Tests script the client through its hooks and pages, call the driver,
// then compare the results and the recorded calls. The fixture holds the client, so every API
// object built in a test records into the same list, and the order of calls within a test matters.
// The asynchronous path must start and poll statements without a wait time, while the connection
// path waits for its statement.
class DriverTest : public ::testing::Test {
 protected:
  // Each call builds a new API around the shared data_, so two drivers in one test still report to
  // one fake. The other three clients stay null, so a test here can only use paths that need the
  // data client.
  std::shared_ptr<api::API> API() {
    return std::make_shared<api::API>(data_, nullptr, nullptr, nullptr,
                                      std::make_shared<const api::Settings>());
  }
  std::shared_ptr<testing::FakeDataClient> data_ = std::make_shared<testing::FakeDataClient>();
};

// Only the Redshift API fits the driver's type; a missing one is refused.
TEST_F(DriverTest, NamesAreUniqueAndOnlyTheRedshiftAPIIsAccepted) {
  auto other = Driver::New(Context(), nullptr);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "wrong API type");

  auto a = Driver::New(Context(), API());
  auto b = Driver::New(Context(), API());
  ASSERT_TRUE(a.ok() && b.ok());
  std::string na = (*a)->name(), nb = (*b)->name();
  // The prefix is nine characters long, which is why substr(9) below leaves just the number. The
  // two numbers are consecutive only because nothing creates a driver between a and b.
  ASSERT_EQ(na.rfind("redshift-", 0), 0u);
  EXPECT_EQ(std::stoll(nb.substr(9)), std::stoll(na.substr(9)) + 1);

  // One connection whatever the name; closing the database closes the driver.
  EXPECT_EQ((*a)->Open("x"), (*a)->Open(""));
  EXPECT_EQ(*(*a)->OpenDB(), (*a)->Open("x"));
  EXPECT_FALSE((*a)->Closed());
  EXPECT_TRUE((*(*a)->GetAsyncDB())->Close().ok());
  EXPECT_TRUE((*a)->Closed());
  // Creating, opening and closing must not reach the service, so the shared fake has recorded
  // nothing from either driver.
  EXPECT_TRUE(data_->Calls().empty());
}

TEST_F(DriverTest, StatusTextsMapToQueryStatuses) {
  // The driver handle is a temporary that ends with this statement, so db has to stay usable
  // without it.
  auto db = *(*Driver::New(Context(), API()))->GetAsyncDB();
  std::string status;
  // Captures status by reference: the loop below changes the answer by assigning to it before each
  // query.
  data_->describe_fn = [&](const std::string& id) -> Result<rsd::DescribeStatementOutput> {
    rsd::DescribeStatementOutput out;
    out.Id = id;
    out.Status = status;
    return out;
  };
  struct Case {
    std::string text;
    sqlapi::QueryStatus want;
  };
  // Matching is case-sensitive: "finished" gives kUnknown, and an unknown text is still a
  // successful answer rather than an error.
  for (const Case& c : std::vector<Case>{{"SUBMITTED", sqlapi::QueryStatus::kSubmitted},
                                         {"PICKED", sqlapi::QueryStatus::kSubmitted},
                                         {"STARTED", sqlapi::QueryStatus::kRunning},
                                         {"FINISHED", sqlapi::QueryStatus::kFinished},
                                         {"ABORTED", sqlapi::QueryStatus::kCanceled},
                                         {"FAILED", sqlapi::QueryStatus::kFailed},
                                         {"finished", sqlapi::QueryStatus::kUnknown}}) {
    status = c.text;
    auto st = db->QueryStatus(Context(), "s1");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, c.want) << c.text;
  }
}

TEST_F(DriverTest, DatabaseOperations) {
  auto db = *(*Driver::New(Context(), API()))->GetAsyncDB();
  auto id = db->StartQuery(Context(), "SELECT 42", {});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "stmt-1");
  EXPECT_TRUE(db->Ping(Context()).ok());
  EXPECT_EQ(data_->executed.back().Sql, "SELECT 1");
  // The same text was started above, yet the lookup reports no match and an empty id.
  auto found = db->GetQueryID(Context(), "SELECT 42", {});
  EXPECT_FALSE(found->found);
  EXPECT_EQ(found->id, "");
  EXPECT_EQ(db->Begin().Message(), "redshift driver doesn't support begin statements");
  EXPECT_EQ(db->Prepare("SELECT 1").Message(),
            "redshift driver doesn't support prepared statements");
  EXPECT_TRUE(db->CancelQuery(Context(), "s9").ok());
  EXPECT_EQ(data_->Calls().back(), "CancelStatement s9");
  // The asynchronous flow answers the host at once: its start and status
  // calls never wait on the server.
  ASSERT_TRUE(db->QueryStatus(Context(), "s9").ok());
  EXPECT_EQ(data_->Calls().back(), "DescribeStatement s9");
  // Covers both statements recorded so far, the one from StartQuery and the one from Ping.
  for (const rsd::ExecuteStatementInput& in : data_->executed) {
    EXPECT_FALSE(in.WaitTimeSeconds.has_value()) << in.Sql;
  }

  // Installed only after the checks above, since from here on a started statement fails.
  data_->execute_fn = [](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
    return Error::New("AccessDeniedException: no");
  };
  EXPECT_EQ(db->Ping(Context()).Message(), "error executing query: AccessDeniedException: no");

  // GetRows fetches the first page before answering.
  data_->pages[""] =
      R"({"ColumnMetadata":[{"name":"n","typeName":"int4","nullable":1}],"Records":[[{"longValue":7}]]})";
  auto rows = db->GetRows(Context(), "s1");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(data_->Calls().back(), "GetStatementResult s1 ");
  // With the page gone the fetch fails, and GetRows itself must return that error instead of
  // leaving it to the first read of a row.
  data_->pages.clear();
  EXPECT_FALSE(db->GetRows(Context(), "s1").ok());
}

TEST_F(DriverTest, ConnectionRunsAStatementToItsRows) {
  auto driver = *Driver::New(Context(), API());
  data_->pages[""] =
      R"({"ColumnMetadata":[{"name":"n","typeName":"int4","nullable":1}],"Records":[[{"longValue":7}]]})";
  // One blocking call covers start, wait and first fetch, unlike StartQuery above, which sends no
  // wait time.
  auto rows = driver->Open("")->QueryContext(Context(), "SELECT 7", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // One cell for the single column n.
  std::vector<sqlutil::Cell> cells(1);
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Values(cells).ok());
  EXPECT_EQ(cells[0].i, 7);
  // The answer of the start did not say the statement had finished.
  EXPECT_EQ(data_->Calls(), (std::vector<std::string>{"ExecuteStatement SELECT 7 wait=30",
                                                      "DescribeStatement stmt-1 wait=30",
                                                      "GetStatementResult stmt-1 "}));
}

}  // namespace
}  // namespace vt::redshift::driver
