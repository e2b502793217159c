-- The twelve tables, each outbox table followed by the step that adds RowID to an older
-- one. Every line break below is sent as a single CR; trailing blanks are part of the text.

-- @ Error_Message
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Error_Message]') AND type in (N'U'))
CREATE TABLE [dbo].[Error_Message](
  [ID] [int] IDENTITY(1,1) NOT NULL,
  [Error_Number] [int] NULL,
  [Message] [text] NULL,
  [DateTime] [varchar](50) NULL,
 CONSTRAINT [PK_Error_Message] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]

-- @ Gsm_Port_Setting
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Gsm_Port_Setting]') AND type in (N'U'))
CREATE TABLE [dbo].[Gsm_Port_Setting](
  [ID] [int] NOT NULL,
  [PortNumber] [int] NULL,
  [AutoOpen] [int] NULL,
  [BaudRate] [int] NULL,
  [SMS_Count] [int] NULL,
  [Delay_Time] [varchar](8) NULL,
  [Start_Delay_Time] [varchar](50) NULL,
  [Modem_Model] [int] NULL,
 CONSTRAINT [PK_Gsm_Port_Setting] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ Inbox
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Inbox]') AND type in (N'U'))
CREATE TABLE [dbo].[Inbox](
  [ID] [int] NOT NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Receive_Date] [varchar](50) NULL,
  [Message_Text] [nvarchar](200) NULL,
  [Sent] [int] NULL,
 CONSTRAINT [PK_SMS_Inbox] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ Outbox_High_Auto
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Outbox_High_Auto]') AND type in (N'U'))
CREATE TABLE [dbo].[Outbox_High_Auto](
  [ID] [int] NOT NULL,
  [CustomerID] [varchar](20) NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Message] [varchar](200) NULL,
  [Send_Number_Try] [int] NULL,
  [Auto_Send] [int] NULL,
  [ServiceLine] [int] NULL,
  [ResultCode] [int] NULL,
  [DeliveyCode] [int] NULL,
  [IsNotValid] [bit] NULL,
  [SmsID] [int] NULL,
  [RowID] [int] IDENTITY(1,1) NOT NULL
) ON [PRIMARY]

-- @ Outbox_High_Auto.RowID
IF NOT EXISTS(SELECT 1 FROM sys.columns WHERE Name = N'RowID' AND OBJECT_ID = OBJECT_ID(N'Outbox_High_Auto')) 
   ALTER TABLE Outbox_High_Auto ADD RowID INT IDENTITY(1,1) 

-- @ Outbox_Low_Auto
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Outbox_Low_Auto]') AND type in (N'U'))
CREATE TABLE [dbo].[Outbox_Low_Auto](
  [ID] [int] NOT NULL,
  [CustomerID] [varchar](20) NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Message] [varchar](200) NULL,
  [Send_Number_Try] [int] NULL,
  [Auto_Send] [int] NULL,
  [ServiceLine] [int] NULL,
  [ResultCode] [int] NULL,
  [DeliveyCode] [int] NULL,
  [IsNotValid] [bit] NULL,
  [SmsID] [int] NULL,
  [RowID] [int] IDENTITY(1,1) NOT NULL
) ON [PRIMARY]

-- @ Outbox_Low_Auto.RowID
IF NOT EXISTS(SELECT 1 FROM sys.columns WHERE Name = N'RowID' AND OBJECT_ID = OBJECT_ID(N'Outbox_Low_Auto')) 
   ALTER TABLE Outbox_Low_Auto ADD RowID INT IDENTITY(1,1) 

-- @ Outbox_Normal_Auto
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Outbox_Normal_Auto]') AND type in (N'U'))
CREATE TABLE [dbo].[Outbox_Normal_Auto](
  [ID] [int] NOT NULL,
  [CustomerID] [varchar](20) NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Message] [varchar](200) NULL,
  [Send_Number_Try] [int] NULL,
  [Auto_Send] [int] NULL,
  [ServiceLine] [int] NULL,
  [ResultCode] [int] NULL,
  [DeliveyCode] [int] NULL,
  [IsNotValid] [bit] NULL,
  [SmsID] [int] NULL,
  [RowID] [int] IDENTITY(1,1) NOT NULL
) ON [PRIMARY]

-- @ Outbox_Normal_Auto.RowID
IF NOT EXISTS(SELECT 1 FROM sys.columns WHERE Name = N'RowID' AND OBJECT_ID = OBJECT_ID(N'Outbox_Normal_Auto')) 
   ALTER TABLE Outbox_Normal_Auto ADD RowID INT IDENTITY(1,1) 

-- @ Panel_Setting
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Panel_Setting]') AND type in (N'U'))
CREATE TABLE [dbo].[Panel_Setting](
  [ID] [int] NOT NULL,
  [UserName] [varchar](100) NULL,
  [Password] [binary](500) NULL,
  [SenderNo] [varchar](50) NULL,
  [SenderNo2] [varchar](50) NULL,
  [ReceiverNo] [varchar](50) NULL,
  [Receive] [int] NULL,
 CONSTRAINT [PK_Panel_Setting] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ Sent_Item
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Sent_Item]') AND type in (N'U'))
CREATE TABLE [dbo].[Sent_Item](
  [ID] [int] NOT NULL,
  [CustomerID] [varchar](20) NULL,
  [Mobile_Number] [varchar](50) NULL,
  [Message] [varchar](200) NULL,
  [Sent_Number_Try] [int] NULL,
  [Send_Status] [int] NULL,
  [Sms_Index] [int] NULL,
  [Send_Date] [varchar](50) NULL,
  [Delivery_Status] [int] NULL,
  [Delivery_Date] [varchar](50) NULL,
  [Auto_Send] [int] NULL,
  [ServiceLine] [int] NULL,
  [ResultCode] [int] NULL,
  [DeliveyCode] [int] NULL,
  [SmsID] [int] NULL,
 CONSTRAINT [PK_SMS_Group_Sent] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ SimCard_Details
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[SimCard_Details]') AND type in (N'U'))
CREATE TABLE [dbo].[SimCard_Details](
  [ID] [int] NOT NULL,
  [OperatorName] [int] NULL,
  [OperatorType] [int] NULL,
  [Delivery_Report] [int] NULL,
 CONSTRAINT [PK_SimCard_Details] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ SMS_Messages
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[SMS_Messages]') AND type in (N'U'))
CREATE TABLE [dbo].[SMS_Messages](
  [MessageID] [int] NOT NULL,
  [Language] [int] NULL,
  [Text] [varchar](100) NULL,
  [DateTime] [varchar](50) NULL,
 CONSTRAINT [PK_Messages] PRIMARY KEY CLUSTERED
([MessageID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ SMS_Reports
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[SMS_Reports]') AND type in (N'U'))
CREATE TABLE [dbo].[SMS_Reports](
  [ID] [int] NOT NULL,
  [CustomerID] [int] NULL,
  [Status_STP] [int] NULL,
  [Status_STV1] [int] NULL,
  [Status_STV2] [int] NULL,
  [Status_STV3] [int] NULL,
  [Status_STV4] [int] NULL,
  [STP_DateTime] [datetime] NULL,
  [STV1_DateTime] [datetime] NULL,
  [STV2_DateTime] [datetime] NULL,
  [STV3_DateTime] [datetime] NULL,
  [STV4_DateTime] [datetime] NULL,
 CONSTRAINT [PK_SMS_Reports] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]

-- @ SMS_Settings_Tirel
IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[SMS_Settings_Tirel]') AND type in (N'U'))
CREATE TABLE [dbo].[SMS_Settings_Tirel](
  [ID] [int] NOT NULL,
  [Type] [int] NULL,
  [Value] [nvarchar](200) NULL,
 CONSTRAINT [PK_SMS_Settings_Tirel] PRIMARY KEY CLUSTERED
([ID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]
) ON [PRIMARY]
