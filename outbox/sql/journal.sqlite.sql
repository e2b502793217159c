-- The send journal (docs/database.md). RowID is the table's own rowid: a claim and every
-- lookup go straight to the row.

-- @ Send_Journal
CREATE TABLE IF NOT EXISTS [Send_Journal] (
  [RowID] INTEGER NOT NULL CONSTRAINT [PK_Send_Journal] PRIMARY KEY,
  [ID] int NULL,
  [Mobile_Number] varchar(50) NULL,
  [Message] text NULL,
  [Sender] varchar(50) NULL,
  [Began] bigint NOT NULL,
  [SettleAfter] bigint NOT NULL,
  [Tries] int NOT NULL,
  [Owner] varchar(400) NOT NULL,
  [LeaseUntil] bigint NOT NULL,
  [State] int NOT NULL,
  [SmsID] int NULL
)
