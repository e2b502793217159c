-- The send journal: one row per outbox row that a sender has claimed or that is in doubt,
-- keyed by the outbox row's RowID (docs/database.md). Every line break below is sent as a
-- single CR.

-- @ Send_Journal
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Send_Journal]') AND type in (N'U'))
CREATE TABLE [dbo].[Send_Journal](
  [RowID] [int] NOT NULL,
  [ID] [int] NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Message] [nvarchar](max) NULL,
  [Sender] [varchar](50) NULL,
  [Began] [bigint] NOT NULL,
  [SettleAfter] [bigint] NOT NULL,
  [Tries] [int] NOT NULL,
  [Owner] [nvarchar](400) NOT NULL,
  [LeaseUntil] [bigint] NOT NULL,
  [State] [int] NOT NULL,
  [SmsID] [int] NULL,
 CONSTRAINT [PK_Send_Journal] PRIMARY KEY CLUSTERED
([RowID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]
