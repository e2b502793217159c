-- Columns that older databases lack, each added when its table does not have it: appended,
-- NULL-able, without a default, so existing rows read NULL.

-- @ Outbox_Low_Auto.ResultCode
ALTER TABLE [Outbox_Low_Auto] ADD COLUMN [ResultCode] int NULL

-- @ Outbox_Low_Auto.DeliveyCode
ALTER TABLE [Outbox_Low_Auto] ADD COLUMN [DeliveyCode] int NULL

-- @ Outbox_Low_Auto.IsNotValid
ALTER TABLE [Outbox_Low_Auto] ADD COLUMN [IsNotValid] bit NULL

-- @ Outbox_Low_Auto.SmsID
ALTER TABLE [Outbox_Low_Auto] ADD COLUMN [SmsID] int NULL

-- @ Outbox_Normal_Auto.ResultCode
ALTER TABLE [Outbox_Normal_Auto] ADD COLUMN [ResultCode] int NULL

-- @ Outbox_Normal_Auto.DeliveyCode
ALTER TABLE [Outbox_Normal_Auto] ADD COLUMN [DeliveyCode] int NULL

-- @ Outbox_Normal_Auto.IsNotValid
ALTER TABLE [Outbox_Normal_Auto] ADD COLUMN [IsNotValid] bit NULL

-- @ Outbox_Normal_Auto.SmsID
ALTER TABLE [Outbox_Normal_Auto] ADD COLUMN [SmsID] int NULL

-- @ Outbox_High_Auto.ResultCode
ALTER TABLE [Outbox_High_Auto] ADD COLUMN [ResultCode] int NULL

-- @ Outbox_High_Auto.DeliveyCode
ALTER TABLE [Outbox_High_Auto] ADD COLUMN [DeliveyCode] int NULL

-- @ Outbox_High_Auto.IsNotValid
ALTER TABLE [Outbox_High_Auto] ADD COLUMN [IsNotValid] bit NULL

-- @ Outbox_High_Auto.SmsID
ALTER TABLE [Outbox_High_Auto] ADD COLUMN [SmsID] int NULL

-- @ Sent_Item.ServiceLine
ALTER TABLE [Sent_Item] ADD COLUMN [ServiceLine] int NULL

-- @ Sent_Item.ResultCode
ALTER TABLE [Sent_Item] ADD COLUMN [ResultCode] int NULL

-- @ Sent_Item.DeliveyCode
ALTER TABLE [Sent_Item] ADD COLUMN [DeliveyCode] int NULL

-- @ Sent_Item.IsNotValid
ALTER TABLE [Sent_Item] ADD COLUMN [IsNotValid] bit NULL

-- @ Sent_Item.SmsID
ALTER TABLE [Sent_Item] ADD COLUMN [SmsID] int NULL
